#include "base/host_port_split.hpp"

namespace base {

std::expected<HostPortParts, HostPortFault> SplitHostPort(std::string_view text) {
    HostPortParts parts;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(HostPortFault::UnclosedBracket);
        parts.Host = text.substr(1, close - 1);
        parts.Written = text.substr(0, close + 1);
        parts.Bracketed = true;
        rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::unexpected(HostPortFault::TextAfterBracket);
    } else {
        const std::size_t colon = text.rfind(':');
        parts.Host = text.substr(0, colon);
        parts.Written = parts.Host;
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    if (!rest.empty()) parts.Port = rest.substr(1);
    return parts;
}

}  // namespace base
