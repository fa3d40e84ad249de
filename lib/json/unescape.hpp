#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends the text that a JSON string stands for, given `raw`, the characters between its
// quotes. The standard escapes are decoded; a \u surrogate pair gives the one character it
// encodes and a lone surrogate gives U+FFFD; each byte that is not part of valid UTF-8 gives
// U+FFFD. What is appended is therefore always valid UTF-8, even when `raw` did not come from
// a validated text (a broken escape then also gives U+FFFD).
void AppendUnescaped(std::string& out, std::string_view raw);

std::string Unescape(std::string_view raw);

}  // namespace json
