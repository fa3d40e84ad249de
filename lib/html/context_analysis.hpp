#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace html {

// Where a placeholder stands in the document, which decides how its value is escaped.
enum class Context {
    Text,          // between tags, or in the text of <title> and <textarea>
    UrlAttribute,  // the whole value of a URL-taking attribute quoted with apostrophes
};

struct PlaceholderSite {
    std::size_t Offset;  // where the value goes in AnalysedText::Literal
    std::string Field;
    html::Context Context;
    std::size_t Line;  // of the placeholder in the template text, for error messages
};

// A template split into the text that is written as it stands and the places where
// values go, in order.
struct AnalysedText {
    std::string Literal;
    std::vector<PlaceholderSite> Sites;
};

// Tokenises the HTML of `text` just enough to know the context of every placeholder
// "{{Name}}" (blanks allowed inside the braces; a name is a letter or '_' followed by
// letters, digits or '_'). Comments in <style> and <script> are dropped from the literal.
// A placeholder in any context but the two above, a malformed placeholder, or a text
// that does not end between tags is an error naming the template.
base::Result<AnalysedText> AnalyseContexts(std::string_view templateName, std::string_view text);

}  // namespace html
