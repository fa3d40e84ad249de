#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Byte classes shared by the validator, the reader and the unescaper. Private to lib/json.
namespace json::characters {

// JSON white space is exactly these four bytes; no other Unicode space counts.
constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that end the plain run inside a string: the closing quote, a backslash and the raw
// control characters. Everything else, bytes of broken UTF-8 included, is plain.
inline constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

constexpr bool IsStringStop(char c) { return kStringStop[static_cast<std::uint8_t>(c)]; }

// Index of the first string-stop byte at or after `pos`, or text.size().
inline std::size_t SkipPlain(std::string_view text, std::size_t pos) {
    const std::size_t end = text.size();
    while (pos + 4 <= end && !IsStringStop(text[pos]) && !IsStringStop(text[pos + 1]) &&
           !IsStringStop(text[pos + 2]) && !IsStringStop(text[pos + 3])) {
        pos += 4;
    }
    while (pos < end && !IsStringStop(text[pos])) ++pos;
    return pos;
}

inline std::size_t SkipWhitespace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && IsWhitespace(text[pos])) ++pos;
    return pos;
}

}  // namespace json::characters
