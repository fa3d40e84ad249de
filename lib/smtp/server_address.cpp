#include "smtp/server_address.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "base/quote.hpp"
#include "smtp/failure.hpp"

namespace smtp {
namespace {

// A malformed address comes from the settings, not from a message: it fails every
// submission at the connect stage, as a name that does not resolve would.
base::Error malformed(std::string_view address, std::string_view why) {
    std::string text = "address ";
    text.append(base::Quote(address)).append(": ").append(why);
    base::Error error(std::move(text));
    error.SetStage(stage::kConnect);
    return error;
}

base::Result<HostPort> splitBracketed(std::string_view address) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return base::Fail(malformed(address, "missing ']' in address"));
    if (close + 1 == address.size() || address[close + 1] != ':') {
        return base::Fail(malformed(address, "missing port in address"));
    }
    const std::string_view host = address.substr(1, close - 1);
    const std::string_view port = address.substr(close + 2);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
        return base::Fail(malformed(address, "unexpected bracket in address"));
    }
    if (port.find(':') != std::string_view::npos) return base::Fail(malformed(address, "too many colons in address"));
    if (!IsPortNumber(port)) return base::Fail(malformed(address, BadPortText(port)));
    return HostPort{host, port};
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view address) {
    if (address.starts_with('[')) return splitBracketed(address);
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(malformed(address, "missing port in address"));
    const std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return base::Fail(malformed(address, "too many colons in address"));
    if (address.find_first_of("[]") != std::string_view::npos) {
        return base::Fail(malformed(address, "unexpected bracket in address"));
    }
    const std::string_view port = address.substr(colon + 1);
    if (!IsPortNumber(port)) return base::Fail(malformed(address, BadPortText(port)));
    return HostPort{host, port};
}

bool IsPortNumber(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    return error == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

std::string BadPortText(std::string_view port) {
    return "port must be a whole number from 1 to 65535, got " + base::Quote(port);
}

std::string_view ServerName(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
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

}  // namespace smtp
