#include "mail/ip_literal.hpp"

#include <cstddef>

#include "base/hex.hpp"

namespace mail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One decimal field of a dotted IPv4 address; a leading zero would be read as octal by
// some resolvers, so "01" is refused rather than guessed at.
bool isIPv4Field(std::string_view field) {
    if (field.empty() || field.size() > 3) return false;
    if (field.size() > 1 && field[0] == '0') return false;
    int value = 0;
    for (const char c : field) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool isIPv4(std::string_view text) {
    for (int field = 0; field < 4; ++field) {
        const std::size_t dot = text.find('.');
        const bool last = field == 3;
        if (last != (dot == std::string_view::npos)) return false;
        if (!isIPv4Field(text.substr(0, dot))) return false;
        if (!last) text.remove_prefix(dot + 1);
    }
    return true;
}

// IPv6 counted in 16-bit groups: eight in all, an IPv4 tail taking two, and "::" standing
// for one group or more.
bool isIPv6(std::string_view text) {
    constexpr int kGroups = 8;
    int groups = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() && base::HexValue(text[digits]) >= 0) ++digits;
        if (digits < text.size() && text[digits] == '.') {
            // A dotted tail ends the address and fills the last two groups.
            if (!compressed && groups != kGroups - 2) return false;
            if (!isIPv4(text)) return false;
            groups += 2;
            break;
        }
        if (digits == 0 || digits > 4) return false;
        ++groups;
        text.remove_prefix(digits);
        if (text.empty()) break;
        if (text[0] != ':' || text.size() == 1) return false;
        text.remove_prefix(1);
        if (text[0] == ':') {
            if (compressed) return false;
            compressed = true;
            text.remove_prefix(1);
        }
        if (groups >= kGroups) return false;
    }
    return compressed ? groups < kGroups : groups == kGroups;
}

}  // namespace

bool IsIPAddress(std::string_view text) {
    // The first separator tells the family, as in every common text form.
    const std::size_t separator = text.find_first_of(".:%");
    if (separator == std::string_view::npos) return false;
    switch (text[separator]) {
        case '.': return isIPv4(text);
        case ':': return isIPv6(text);
        default: return false;
    }
}

}  // namespace mail
