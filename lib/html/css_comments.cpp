#include "html/css_comments.hpp"

#include <algorithm>

namespace html {
namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Index just past the string that opens at `at`. A line break ends an unclosed string,
// as it does for a browser; a backslash hides the byte after it.
std::size_t endOfString(std::string_view css, std::size_t at) {
    const char quote = css[at];
    std::size_t i = at + 1;
    while (i < css.size()) {
        const char c = css[i];
        if (c == '\\') {
            i += 2;
        } else if (c == quote) {
            return i + 1;
        } else if (c == '\n' || c == '\r' || c == '\f') {
            return i;
        } else {
            ++i;
        }
    }
    return css.size();
}

// True at the start of "url(" written as a function name, not as the tail of a longer name.
bool opensUrl(std::string_view css, std::size_t at) {
    if (at > 0 && isNameByte(css[at - 1])) return false;
    if (at + 4 > css.size()) return false;
    return lower(css[at]) == 'u' && lower(css[at + 1]) == 'r' && lower(css[at + 2]) == 'l' && css[at + 3] == '(';
}

// Index just past an unquoted url(...) opening at `at`, or `at` + 4 when the URL is
// quoted, so the string is then copied by the ordinary string rule.
std::size_t endOfUrl(std::string_view css, std::size_t at) {
    std::size_t i = at + 4;
    while (i < css.size() && isSpace(css[i])) ++i;
    if (i < css.size() && (css[i] == '"' || css[i] == '\'')) return at + 4;
    while (i < css.size() && css[i] != ')') i += (css[i] == '\\') ? 2 : 1;
    return i < css.size() ? i + 1 : css.size();
}

}  // namespace

void AppendCssWithoutComments(std::string& out, std::string_view css) {
    std::size_t i = 0;
    while (i < css.size()) {
        std::size_t next = i + 1;
        if (startsWith(css, i, "/*")) {
            const std::size_t close = css.find("*/", i + 2);
            out.push_back(' ');
            i = (close == std::string_view::npos) ? css.size() : close + 2;
            continue;
        }
        if (css[i] == '"' || css[i] == '\'') {
            next = endOfString(css, i);
        } else if (opensUrl(css, i)) {
            next = endOfUrl(css, i);
        }
        next = std::min(next, css.size());
        out.append(css.substr(i, next - i));
        i = next;
    }
}

}  // namespace html
