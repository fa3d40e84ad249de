#include "base/host_port.hpp"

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

Result<HostPort> parseBracketed(std::string_view text, PortRule rule) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() && rule == PortRule::Optional) {
        if (host.find('[') != std::string_view::npos) return Fail("unexpected bracket in address");
        return HostPort{std::string(host), 0};
    }
    if (!rest.starts_with(':')) {
        return Fail(rule == PortRule::Required ? "missing port in address" : "text after ']' in address");
    }
    const std::string_view port = rest.substr(1);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
        return Fail("unexpected bracket in address");
    }
    if (port.find(':') != std::string_view::npos) return Fail("too many colons in address");
    return withPort(host, port);
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view text, PortRule rule) {
    if (text.starts_with('[')) return parseBracketed(text, rule);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos && rule == PortRule::Required) return Fail("missing port in address");
    const std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos && host.find(':') != std::string_view::npos) {
        return Fail("too many colons in address");
    }
    if (text.find_first_of("[]") != std::string_view::npos) return Fail("unexpected bracket in address");
    if (colon == std::string_view::npos) return HostPort{std::string(text), 0};
    return withPort(host, text.substr(colon + 1));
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
