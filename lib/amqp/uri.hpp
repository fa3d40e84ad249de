#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace amqp {

// The SASL mechanisms a client may offer when it logs in.
enum class AuthMechanism { Plain, AMQPlain, External };

// A broker address: scheme://user:password@host:port/vhost?parameters, already decoded and
// with every default filled in, so the connection reads each field as it stands.
struct URI {
    std::string Scheme = "amqp";  // "amqp" or "amqps", always lower case
    std::string Host = "localhost";  // IPv6 literals without their square brackets
    int Port = 5672;  // fits 32 bits signed; 5671 by default for amqps
    std::string Username = "guest";
    std::string Password = "guest";
    std::string Vhost = "/";

    // Proposed to the broker in tune-ok; 0 proposes no heartbeats at all.
    std::chrono::seconds Heartbeat{10};
    // Bounds the TCP connect and every read and write of the opening handshake.
    std::chrono::milliseconds ConnectionTimeout{30000};
    // Both intervals are read as given up to the longest span the steady clock holds, and
    // kept at that span beyond it (about 292 years: never, in effect).
    // Proposed to the broker; 0 lets the broker's value decide.
    std::uint16_t ChannelMax = 0;
    // Offered in this order of preference.
    std::vector<AuthMechanism> AuthMechanisms{AuthMechanism::Plain};

    // TLS only; an empty path or name means "not given".
    std::string CACertFile{};  // when given, the only authorities trusted
    std::string CertFile{};  // the client certificate is presented only when
    std::string KeyFile{};  // both CertFile and KeyFile are given
    std::string ServerName{};  // sent and verified instead of Host when given

    bool UsesTLS() const noexcept { return Scheme == "amqps"; }

    friend bool operator==(const URI&, const URI&) = default;
};

// Reads a broker address. Error texts never contain the password, so they are safe to log.
base::Result<URI> ParseURI(std::string_view text);

}  // namespace amqp
