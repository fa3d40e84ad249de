#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Where a server is, as a setting names it: "mx.example:587", "192.0.2.1:25",
// "[2001:db8::1]:25".
struct HostPort {
    std::string Host;        // a DNS name or an address; an IPv6 literal without its brackets
    std::uint16_t Port = 0;  // 0 only where the port may be left out and was

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Whether the text must end in ":port".
enum class PortRule { Required, Optional };

// Reads "host:port" or "[host]:port", and with PortRule::Optional also "host" and "[host]".
// The host is split off, not judged (the resolver judges a name): outside brackets it holds
// no ':', and nowhere a bracket but the pair around it, so that an IPv6 literal must be in
// brackets. The port is a number as ParsePort reads it. The error says what is wrong
// without repeating the text: "missing ']' in address", "missing port in address",
// "unexpected bracket in address", "too many colons in address", "text after ']' in
// address" (Optional only) or BadPortText.
Result<HostPort> ParseHostPort(std::string_view text, PortRule rule = PortRule::Required);

// A port number: at most five decimal digits (leading zeros are taken: "00025"), from 1 to
// 65535. Never a service name, a sign or blanks, nor a number over 65535 that a resolver
// would wrap: a send goes to the port configured or nowhere.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Why a port is refused: "port must be a whole number from 1 to 65535, got %q".
std::string BadPortText(std::string_view port);

// "host:port", a host that holds a colon (an IPv6 literal) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
