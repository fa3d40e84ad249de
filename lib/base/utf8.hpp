#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t CodePoint;  // kReplacement when the bytes are not valid UTF-8
    std::size_t Size;    // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

// Decodes the first character of `text`. Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are invalid and consume one byte, so a scan over
// bad input always moves forward.
Decoded DecodeCodePoint(std::string_view text) noexcept;

// Appends the UTF-8 form of `codePoint`; surrogates and values above U+10FFFF append U+FFFD.
void AppendCodePoint(std::string& out, char32_t codePoint);

bool IsValid(std::string_view text) noexcept;

}  // namespace base::utf8
