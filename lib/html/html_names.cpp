#include "html/html_names.hpp"

#include <array>

namespace html {

ElementContent ContentOf(std::string_view lowerTagName) {
    if (lowerTagName == "style") return ElementContent::Style;
    if (lowerTagName == "script") return ElementContent::Script;
    if (lowerTagName == "title" || lowerTagName == "textarea") return ElementContent::Rcdata;
    if (lowerTagName == "plaintext") return ElementContent::Plaintext;
    if (lowerTagName == "xmp" || lowerTagName == "iframe" || lowerTagName == "noembed" ||
        lowerTagName == "noframes" || lowerTagName == "noscript") {
        return ElementContent::OtherRaw;
    }
    return ElementContent::Markup;
}

bool TakesUrl(std::string_view lowerAttributeName) {
    static constexpr std::array<std::string_view, 15> kUrlAttributes = {
        "action", "archive", "background", "cite",   "classid", "codebase", "data",  "formaction",
        "href",   "icon",    "longdesc",   "manifest", "poster", "src",      "usemap"};
    for (std::string_view name : kUrlAttributes) {
        if (name == lowerAttributeName) return true;
    }
    return false;
}

}  // namespace html
