#pragma once

#include <string>
#include <string_view>

namespace html {

// Appends the script `js` without its comments. A line comment goes up to its line end
// and the line break stays; a block comment becomes one space, or one line feed when it
// spans lines so that automatic semicolon insertion reads the code as before.
// Strings, template literals and regular expression literals are copied whole; whether
// a '/' opens a regular expression is judged from the token before it.
void AppendScriptWithoutComments(std::string& out, std::string_view js);

}  // namespace html
