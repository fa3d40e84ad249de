#include "base/host_port.hpp"

#include "base/host_port_split.hpp"
#include "base/quote.hpp"

namespace base {
namespace {

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kMaxPortDigits = 5;

Result<HostPort> withPort(std::string_view host, std::string_view port) {
    const auto number = ParsePort(port);
    if (!number) return Fail(BadPortText(port));
    return HostPort{std::string(host), *number};
}

bool hasBracket(std::string_view text) {
    return text.find_first_of("[]") != std::string_view::npos;
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view text, PortRule rule) {
    const auto parts = SplitHostPort(text);
    if (!parts) {
        if (parts.error() == HostPortFault::UnclosedBracket) return Fail("missing ']' in address");
        return Fail(rule == PortRule::Required ? "missing port in address" : "text after ']' in address");
    }
    if (!parts->Port) {
        if (rule == PortRule::Required) return Fail("missing port in address");
        if (hasBracket(parts->Host)) return Fail("unexpected bracket in address");
        return HostPort{std::string(parts->Host), 0};
    }
    // Outside brackets the port took the last colon, so any other one is in the host.
    if (!parts->Bracketed && parts->Host.find(':') != std::string_view::npos) {
        return Fail("too many colons in address");
    }
    if (hasBracket(parts->Host) || hasBracket(*parts->Port)) return Fail("unexpected bracket in address");
    if (parts->Port->find(':') != std::string_view::npos) return Fail("too many colons in address");
    return withPort(parts->Host, *parts->Port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
    std::uint32_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        if (number > kMaxPort) return std::nullopt;
    }
    if (number == 0) return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

std::string BadPortText(std::string_view port) {
    return "port must be a whole number from 1 to 65535, got " + Quote(port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    std::string address;
    address.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        address.append("[").append(host).append("]");
    } else {
        address.append(host);
    }
    return address.append(":").append(port);
}

}  // namespace base
