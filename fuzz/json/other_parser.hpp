#pragma once

#include <optional>
#include <string_view>

namespace fuzz {

// An independent syntax verdict on `text`, or nothing when that parser cannot give one that
// compares with ours: it refuses numbers beyond the range of a double and lone surrogate
// escapes, which are sound syntax for us, and it reads a NUL byte as the end of the text.
std::optional<bool> OtherParserAccepts(std::string_view text);

}  // namespace fuzz
