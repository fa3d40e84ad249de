#include "json/unescape.hpp"

#include <cstddef>
#include <cstdint>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/characters.hpp"

namespace json {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code unit of the \uXXXX escape at `pos` (the backslash), or -1 if there is none.
std::int32_t codeUnitAt(std::string_view raw, std::size_t pos) {
    if (pos + 6 > raw.size() || raw[pos] != '\\' || raw[pos + 1] != 'u') return -1;
    std::int32_t unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = base::HexValue(raw[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Decodes the \u escape at `pos`, joining a surrogate pair; returns the position after it.
std::size_t appendUnicodeEscape(std::string& out, std::string_view raw, std::size_t pos) {
    const std::int32_t unit = codeUnitAt(raw, pos);
    if (unit < 0) {
        out.append(kReplacementBytes);
        return pos + 2;
    }
    const auto first = static_cast<char32_t>(unit);
    if (isHighSurrogate(first)) {
        const std::int32_t next = codeUnitAt(raw, pos + 6);
        if (next >= 0 && isLowSurrogate(static_cast<char32_t>(next))) {
            const char32_t codePoint = 0x10000 + ((first - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00);
            base::utf8::AppendCodePoint(out, codePoint);
            return pos + 12;
        }
    }
    // AppendCodePoint turns a lone surrogate into U+FFFD.
    base::utf8::AppendCodePoint(out, first);
    return pos + 6;
}

// Decodes the escape at `pos` (the backslash); returns the position after it.
std::size_t appendEscape(std::string& out, std::string_view raw, std::size_t pos) {
    if (pos + 1 >= raw.size()) {
        out.append(kReplacementBytes);
        return raw.size();
    }
    char decoded = 0;
    switch (raw[pos + 1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': return appendUnicodeEscape(out, raw, pos);
        default: out.append(kReplacementBytes); return pos + 2;
    }
    out.push_back(decoded);
    return pos + 2;
}

// Copies the UTF-8 sequence at `pos`, or U+FFFD for a byte that does not start one.
std::size_t appendMultibyte(std::string& out, std::string_view raw, std::size_t pos) {
    const auto decoded = base::utf8::DecodeCodePoint(raw.substr(pos));
    if (decoded.CodePoint == base::utf8::kReplacement && decoded.Size == 1) {
        out.append(kReplacementBytes);
    } else {
        out.append(raw.substr(pos, decoded.Size));
    }
    return pos + decoded.Size;
}

}  // namespace

void AppendUnescaped(std::string& out, std::string_view raw) {
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t start = pos;
        pos = characters::ScanTo<characters::BackslashOrNonAscii>(raw, pos);
        out.append(raw.substr(start, pos - start));
        if (pos >= raw.size()) break;
        pos = raw[pos] == '\\' ? appendEscape(out, raw, pos) : appendMultibyte(out, raw, pos);
    }
}

std::string Unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    AppendUnescaped(out, raw);
    return out;
}

}  // namespace json
