#include "base/utf8.hpp"

namespace base::utf8 {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Decoded DecodeRune(std::string_view text) noexcept {
    if (text.empty()) return {kReplacement, 0};
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (b[0] < 0x80) return {b[0], 1};

    std::size_t length = 0;
    char32_t rune = 0;
    char32_t minimum = 0;
    if (b[0] >= 0xC2 && b[0] <= 0xDF) {
        length = 2, rune = b[0] & 0x1F, minimum = 0x80;
    } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
        length = 3, rune = b[0] & 0x0F, minimum = 0x800;
    } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
        length = 4, rune = b[0] & 0x07, minimum = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (n < length) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(b[i])) return {kReplacement, 1};
        rune = (rune << 6) | (b[i] & 0x3F);
    }
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return {kReplacement, 1};
    }
    return {rune, length};
}

void AppendRune(std::string& out, char32_t rune) {
    if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacement;
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

bool IsValid(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto [rune, size] = DecodeRune(text);
        if (rune == kReplacement && size == 1 && static_cast<unsigned char>(text[0]) >= 0x80) {
            return false;
        }
        text.remove_prefix(size);
    }
    return true;
}

}  // namespace base::utf8
