#include "amqp/uri.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "amqp/uri_number.hpp"
#include "amqp/uri_query.hpp"
#include "amqp/uri_reference.hpp"

namespace amqp {
namespace {

using uri_detail::QueryPairs;

constexpr int kPlainPort = 5672;
constexpr int kTlsPort = 5671;

std::string asciiUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

base::Status readPort(const std::string& digits, URI& uri) {
    if (digits.empty()) {
        uri.Port = uri.UsesTLS() ? kTlsPort : kPlainPort;
        return {};
    }
    // The digits were checked by the splitter, so only the range can fail. The number is
    // not repeated: without an '@' a password may have been read as the port.
    const auto port = uri_detail::ParseDecimal(digits, 0, std::numeric_limits<std::int32_t>::max());
    if (!port) return base::Fail("parse URI: port out of range");
    uri.Port = static_cast<int>(*port);
    return {};
}

void readUserInfo(const uri_detail::UriReference& reference, URI& uri) {
    if (!reference.HasUserInfo) return;
    uri.Username = reference.Username;
    if (reference.HasPassword) uri.Password = reference.Password;
}

// The path names the virtual host once its leading '/' is gone; "" and "/" both mean "/".
void readVhost(const std::string& path, URI& uri) {
    if (path.size() > 1) uri.Vhost = path.substr(1);
}

// The integer value of the first `name` parameter, or nothing when there is none.
base::Result<std::optional<std::int64_t>> integerParameter(const QueryPairs& pairs, std::string_view name,
                                                           std::int64_t min, std::int64_t max) {
    const std::string* text = uri_detail::FirstValue(pairs, name);
    if (text == nullptr) return std::nullopt;
    const auto value = uri_detail::ParseDecimal(*text, min, max);
    if (!value) return base::Fail(base::Wrap(std::string(name) + " is not an integer", value.error()));
    return *value;
}

// A negative interval means nothing to the connection, so it is refused here rather than
// guessed at there.
base::Result<std::optional<std::int64_t>> intervalParameter(const QueryPairs& pairs, std::string_view name) {
    auto value = integerParameter(pairs, name, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
    if (!value || !value->has_value() || **value >= 0) return value;
    return base::Fail(std::string(name) + " must not be negative: " + std::to_string(**value));
}

// An interval in `Unit`, kept at the longest the steady clock holds: anything longer
// means "never" all the same, and every timer converts it to the clock's unit.
template <class Unit>
Unit clockSpan(std::int64_t count) {
    constexpr auto longest = std::chrono::duration_cast<Unit>(std::chrono::steady_clock::duration::max());
    return count > longest.count() ? longest : Unit(count);
}

base::Status readTuning(const QueryPairs& pairs, URI& uri) {
    const auto heartbeat = intervalParameter(pairs, "heartbeat");
    if (!heartbeat) return base::Fail(heartbeat.error());
    if (*heartbeat) uri.Heartbeat = clockSpan<std::chrono::seconds>(**heartbeat);

    const auto timeout = intervalParameter(pairs, "connection_timeout");
    if (!timeout) return base::Fail(timeout.error());
    if (*timeout && **timeout != 0) uri.ConnectionTimeout = clockSpan<std::chrono::milliseconds>(**timeout);

    const auto channelMax = integerParameter(pairs, "channel_max", 0, std::numeric_limits<std::uint16_t>::max());
    if (!channelMax) return base::Fail(channelMax.error());
    if (*channelMax) uri.ChannelMax = static_cast<std::uint16_t>(**channelMax);
    return {};
}

base::Result<AuthMechanism> mechanismNamed(std::string_view name) {
    const std::string upper = asciiUpper(name);
    if (upper == "PLAIN") return AuthMechanism::Plain;
    if (upper == "AMQPLAIN") return AuthMechanism::AMQPlain;
    if (upper == "EXTERNAL") return AuthMechanism::External;
    return base::Fail("unsupported auth_mechanism: " + std::string(name));
}

// Unlike every other parameter, each auth_mechanism counts, in the order written.
base::Status readAuthMechanisms(const QueryPairs& pairs, URI& uri) {
    std::vector<AuthMechanism> mechanisms;
    for (const auto& [name, value] : pairs) {
        if (name != "auth_mechanism") continue;
        const auto mechanism = mechanismNamed(value);
        if (!mechanism) return base::Fail(mechanism.error());
        mechanisms.push_back(*mechanism);
    }
    if (!mechanisms.empty()) uri.AuthMechanisms = std::move(mechanisms);
    return {};
}

std::string textParameter(const QueryPairs& pairs, std::string_view name) {
    const std::string* value = uri_detail::FirstValue(pairs, name);
    return value == nullptr ? std::string() : *value;
}

void readTLSFiles(const QueryPairs& pairs, URI& uri) {
    uri.CACertFile = textParameter(pairs, "cacertfile");
    uri.CertFile = textParameter(pairs, "certfile");
    uri.KeyFile = textParameter(pairs, "keyfile");
    uri.ServerName = textParameter(pairs, "server_name_indication");
}

}  // namespace

base::Result<URI> ParseURI(std::string_view text) {
    if (text.find(' ') != std::string_view::npos) return base::Fail("URI must not contain whitespace");
    const auto reference = uri_detail::SplitURI(text);
    if (!reference) return base::Fail(reference.error());

    URI uri;
    uri.Scheme = asciiLower(reference->Scheme);
    if (uri.Scheme != "amqp" && uri.Scheme != "amqps") {
        return base::Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
    }
    if (!reference->HasAuthority) return base::Fail("parse URI: missing \"//\" after the scheme");
    if (!reference->Host.empty()) uri.Host = reference->Host;
    if (auto port = readPort(reference->Port, uri); !port) return base::Fail(port.error());
    readUserInfo(*reference, uri);
    readVhost(reference->Path, uri);

    const QueryPairs pairs = uri_detail::ParseQuery(reference->RawQuery);
    if (auto tuning = readTuning(pairs, uri); !tuning) return base::Fail(tuning.error());
    if (auto mechanisms = readAuthMechanisms(pairs, uri); !mechanisms) return base::Fail(mechanisms.error());
    readTLSFiles(pairs, uri);
    return uri;
}

}  // namespace amqp
