#pragma once

#include <string>
#include <string_view>

namespace html {

// Appends the style sheet `css` with every comment replaced by one space. Quoted strings
// and unquoted url(...) values are copied whole, so a "/*" inside them is not a comment.
// A comment left open runs to the end of the sheet, as a browser reads it.
void AppendCssWithoutComments(std::string& out, std::string_view css);

}  // namespace html
