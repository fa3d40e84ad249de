#include "rig/amqp_url.hpp"

namespace rig {
namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (IsUnreserved(c)) {
            encoded += raw;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

std::string BuildAmqpUrl(std::string_view scheme, std::string_view user, std::string_view password,
                         std::string_view host, std::uint16_t port, std::string_view vhost) {
    std::string url(scheme);
    url.append("://").append(PercentEncode(user)).append(":").append(PercentEncode(password)).append("@");
    if (host.find(':') != std::string_view::npos) {
        url.append("[").append(host).append("]");
    } else {
        url.append(host);
    }
    url.append(":").append(std::to_string(port)).append("/").append(PercentEncode(vhost));
    return url;
}

}  // namespace rig
