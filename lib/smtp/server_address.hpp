#pragma once

#include <cstdint>
#include <string_view>

namespace smtp {

// The server a submission goes to, read from the settings once (base::ParseHostPort) and
// handed on as it is: nothing on the way to the socket splits or joins it again.
struct ServerAddress {
    // A DNS name or an address, an IPv6 literal without its brackets: the server's name,
    // which the certificate and the credentials are checked against.
    std::string_view Host;
    std::uint16_t Port = 0;
    // "host:port" as configured, an IPv6 literal in brackets: the server in log lines and
    // in the errors that name it.
    std::string_view Name;
};

}  // namespace smtp
