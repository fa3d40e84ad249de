#pragma once

#include <string>
#include <string_view>

namespace mail {

// `text` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
// Comments and decoded words may carry any bytes; a parsed name must still be text.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace mail
