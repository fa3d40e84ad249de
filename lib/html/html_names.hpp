#pragma once

#include <string_view>

// What the engine must know about HTML element and attribute names. Names are compared
// in lower case.
namespace html {

enum class ElementContent {
    Markup,     // ordinary content: tags, text, comments
    Style,      // a style sheet, up to its end tag
    Script,     // a script, up to its end tag
    Rcdata,     // text without tags, up to its end tag: <title>, <textarea>
    OtherRaw,   // other text a browser does not read as markup: <xmp>, <iframe>, ...
    Plaintext,  // raw text up to the end of the document
};

ElementContent ContentOf(std::string_view lowerTagName);

// True for the attributes whose value a browser loads or follows as a URL.
bool TakesUrl(std::string_view lowerAttributeName);

}  // namespace html
