#include "amqp/uri_host.hpp"

#include <cctype>

#include "amqp/uri_percent.hpp"
#include "base/hex.hpp"

namespace amqp::uri_detail {
namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHexGroup(std::string_view field) {
    if (field.empty() || field.size() > 4) return false;
    for (const char c : field) {
        if (base::HexValue(c) < 0) return false;
    }
    return true;
}

// Four decimal octets, each 0 to 255 without leading zeros.
bool isIPv4Address(std::string_view text) {
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
            value = value * 10 + (text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return false;
        text.remove_prefix(digits);
    }
    return text.empty();
}

// Counts the groups of a run of ':'-separated fields; an IPv4 tail counts as two.
bool countGroups(std::string_view run, bool ipv4TailAllowed, int& groups) {
    if (run.empty()) return true;
    for (;;) {
        const std::size_t colon = run.find(':');
        const std::string_view field = run.substr(0, colon);
        if (colon == std::string_view::npos && ipv4TailAllowed && field.find('.') != std::string_view::npos) {
            groups += 2;
            return isIPv4Address(field);
        }
        if (!isHexGroup(field)) return false;
        ++groups;
        if (colon == std::string_view::npos) return true;
        run.remove_prefix(colon + 1);
    }
}

// Checked after decoding, so an escape cannot smuggle a control character, '/' or ':'
// into the name that reaches the resolver and the TLS layer.
bool isRegisteredName(std::string_view decoded) {
    for (const char c : decoded) {
        const auto byte = static_cast<unsigned char>(c);
        // Non-ASCII bytes are let through so that internationalised names written as UTF-8
        // reach the resolver unchanged.
        if (!isUnreserved(byte) && !isSubDelimiter(byte) && byte < 0x80) return false;
    }
    return true;
}

bool isZone(std::string_view decoded) {
    for (const char c : decoded) {
        if (!isUnreserved(static_cast<unsigned char>(c))) return false;
    }
    return !decoded.empty();
}

base::Result<std::string> decodeIPv6Literal(std::string_view text) {
    if (text.back() != ']') return base::Fail("missing ']' in host");
    const std::string_view inner = text.substr(1, text.size() - 2);
    const std::size_t zoneStart = inner.find("%25");
    const std::string_view address = inner.substr(0, zoneStart);
    if (!IsIPv6Address(address)) return base::Fail("invalid IPv6 address in host");
    if (zoneStart == std::string_view::npos) return std::string(address);
    const auto zone = PercentDecode(inner.substr(zoneStart + 3), false);
    if (!zone || !isZone(*zone)) return base::Fail("invalid zone in IPv6 host");
    return std::string(address) + "%" + *zone;
}

}  // namespace

bool IsIPv6Address(std::string_view text) {
    const std::size_t gap = text.find("::");
    int groups = 0;
    if (gap == std::string_view::npos) return countGroups(text, true, groups) && groups == 8;
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    return countGroups(text.substr(0, gap), false, groups) && countGroups(text.substr(gap + 2), true, groups) &&
           groups <= 7;
}

base::Result<std::string> DecodeHost(std::string_view text) {
    if (!text.empty() && text.front() == '[') return decodeIPv6Literal(text);
    auto decoded = PercentDecode(text, false);
    if (!decoded) return base::Fail("invalid URL escape in host");
    if (!isRegisteredName(*decoded)) return base::Fail("invalid character in host name");
    return std::move(*decoded);
}

}  // namespace amqp::uri_detail
