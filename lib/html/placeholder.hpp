#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace html {

// "{{" opens a placeholder wherever it stands; the engine has no other syntax.
inline constexpr std::string_view kPlaceholderOpen = "{{";

struct PlaceholderToken {
    std::string_view Field;
    std::size_t End;  // index just past the closing "}}"
};

// Reads the placeholder that opens at `at`: "{{", optional blanks, a name (a letter or
// '_', then letters, digits or '_'), optional blanks, "}}". The error is the words an
// error message uses to describe what is wrong.
std::expected<PlaceholderToken, std::string> ReadPlaceholder(std::string_view text, std::size_t at);

}  // namespace html
