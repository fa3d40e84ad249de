#include "dkim/canonical.hpp"

namespace dkim {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends `text` with runs of blanks made one space and the blanks at its end dropped.
void appendCollapsed(std::string& out, std::string_view text) {
    bool pendingSpace = false;
    for (char c : text) {
        if (isBlank(c)) {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.push_back(c);
    }
}

}  // namespace

std::string RelaxedHeader(std::string_view name, std::string_view value) {
    std::string out;
    out.reserve(name.size() + value.size() + 3);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    for (char c : name) out.push_back(lower(c));
    out.push_back(':');
    // Unfolding removes the CR LF pairs only; the blank that follows each joins the run
    // of blanks around it.
    std::string unfolded;
    unfolded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
            ++i;
            continue;
        }
        unfolded.push_back(value[i]);
    }
    std::string_view rest = unfolded;
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    appendCollapsed(out, rest);
    out.append("\r\n");
    return out;
}

std::string RelaxedBody(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 2);
    std::size_t emptyLines = 0;  // held back until a line with text follows them
    while (!body.empty()) {
        const std::size_t end = body.find("\r\n");
        const std::string_view line = body.substr(0, end);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
        std::string text;
        appendCollapsed(text, line);
        if (text.empty()) {
            ++emptyLines;
            continue;
        }
        for (; emptyLines > 0; --emptyLines) out.append("\r\n");
        out.append(text).append("\r\n");
    }
    return out;
}

}  // namespace dkim
