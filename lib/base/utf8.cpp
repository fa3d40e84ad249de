#include "base/utf8.hpp"

namespace base::utf8 {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Decoded DecodeCodePoint(std::string_view text) noexcept {
    if (text.empty()) return {kReplacement, 0};
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (b[0] < 0x80) return {b[0], 1};

    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t minimum = 0;
    if (b[0] >= 0xC2 && b[0] <= 0xDF) {
        length = 2, codePoint = b[0] & 0x1F, minimum = 0x80;
    } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
        length = 3, codePoint = b[0] & 0x0F, minimum = 0x800;
    } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
        length = 4, codePoint = b[0] & 0x07, minimum = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (n < length) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(b[i])) return {kReplacement, 1};
        codePoint = (codePoint << 6) | (b[i] & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {kReplacement, 1};
    }
    return {codePoint, length};
}

void AppendCodePoint(std::string& out, char32_t codePoint) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = kReplacement;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool IsValid(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto [codePoint, size] = DecodeCodePoint(text);
        if (codePoint == kReplacement && size == 1 && static_cast<unsigned char>(text[0]) >= 0x80) {
            return false;
        }
        text.remove_prefix(size);
    }
    return true;
}

}  // namespace base::utf8
