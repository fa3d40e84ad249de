#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace json {

// Arrays and objects may nest this deep and no deeper.
inline constexpr std::size_t kMaxDepth = 10000;

class ValidText;

// Checks that `text` is exactly one JSON value (RFC 8259) with nothing around it but JSON
// white space (space, tab, carriage return, line feed), and that arrays and objects nest at
// most `maxDepth` levels. Numbers of any size pass. Strings may hold bytes that are not UTF-8
// (the unescaper repairs them) but no raw control characters. A byte-order mark is not white
// space, so a text that starts with one is refused, as is an empty text.
// The check keeps an explicit stack, so a deep text cannot exhaust the call stack.
// The error says where and what: "syntax error at offset 7: unexpected 'x', expecting a value",
// "syntax error: unexpected end of input, expecting ...", or that the nesting is too deep.
base::Result<ValidText> Validate(std::string_view text, std::size_t maxDepth = kMaxDepth);

// A text that Validate accepted. Only Validate makes one, so code that reads a ValidText
// never meets broken syntax. It refers to the text, which must outlive it.
class ValidText {
public:
    std::string_view Text() const noexcept { return text_; }

private:
    friend base::Result<ValidText> Validate(std::string_view, std::size_t);
    explicit ValidText(std::string_view text) : text_(text) {}

    std::string_view text_;
};

}  // namespace json
