#include "html/script_comments.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace html {
namespace {

bool isWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || isLineBreak(c); }

// Words after which a '/' starts an expression, hence a regular expression.
bool isOperatorKeyword(std::string_view word) {
    static constexpr std::array<std::string_view, 14> kKeywords = {
        "return", "typeof", "instanceof", "in", "of", "new", "delete",
        "void", "throw", "case", "do", "else", "yield", "await"};
    for (std::string_view keyword : kKeywords) {
        if (word == keyword) return true;
    }
    return false;
}

class ScriptScanner {
public:
    ScriptScanner(std::string& out, std::string_view js) : out_(out), js_(js) {}

    void Run() {
        while (i_ < js_.size()) step();
    }

private:
    void step() {
        const char c = js_[i_];
        if (isSpace(c)) {
            copy(1);
        } else if (at("//")) {
            skipLineComment();
        } else if (at("/*")) {
            replaceBlockComment();
        } else if (c == '/' && regexMayStart()) {
            copyRegex();
        } else if (c == '\'' || c == '"') {
            copyString();
        } else if (c == '`') {
            copy(1);
            copyTemplateText();
        } else if (c == '}' && closesSubstitution()) {
            templateDepths_.pop_back();
            --braceDepth_;
            copy(1);
            copyTemplateText();
        } else if (isWordByte(c)) {
            copyWord();
        } else {
            if (c == '{') ++braceDepth_;
            if (c == '}') --braceDepth_;
            copy(1);
            previous_ = c;
            previousWord_ = {};
        }
    }

    bool at(std::string_view prefix) const { return js_.substr(i_, prefix.size()) == prefix; }

    void copy(std::size_t count) {
        out_.append(js_.substr(i_, count));
        i_ += count;
    }

    // After a value (a name, a literal, ')' or ']') a '/' divides; anywhere else it opens
    // a regular expression.
    bool regexMayStart() const {
        if (previous_ == 0) return true;
        if (previous_ == 'a') return isOperatorKeyword(previousWord_);
        return previous_ != ')' && previous_ != ']' && previous_ != 'v';
    }

    bool closesSubstitution() const { return !templateDepths_.empty() && templateDepths_.back() == braceDepth_; }

    void skipLineComment() {
        while (i_ < js_.size() && !isLineBreak(js_[i_])) ++i_;
    }

    void replaceBlockComment() {
        const std::size_t close = js_.find("*/", i_ + 2);
        const std::size_t end = (close == std::string_view::npos) ? js_.size() : close + 2;
        const std::string_view comment = js_.substr(i_, end - i_);
        out_.push_back(comment.find_first_of("\n\r") == std::string_view::npos ? ' ' : '\n');
        i_ = end;
    }

    void copyWord() {
        const std::size_t start = i_;
        while (i_ < js_.size() && isWordByte(js_[i_])) ++i_;
        out_.append(js_.substr(start, i_ - start));
        previous_ = 'a';
        previousWord_ = js_.substr(start, i_ - start);
    }

    void markValue() {
        previous_ = 'v';
        previousWord_ = {};
    }

    // A string ends at its quote, or, unclosed, before the line break.
    void copyString() {
        const char quote = js_[i_];
        std::size_t end = i_ + 1;
        while (end < js_.size() && js_[end] != quote && !isLineBreak(js_[end])) end += (js_[end] == '\\') ? 2 : 1;
        if (end < js_.size() && js_[end] == quote) ++end;
        copy(std::min(end, js_.size()) - i_);
        markValue();
    }

    // A regular expression cannot span lines: if no closing '/' comes before the line
    // end the guess was wrong, and the '/' is copied as an operator.
    void copyRegex() {
        std::size_t end = i_ + 1;
        bool inClass = false;
        while (end < js_.size() && !isLineBreak(js_[end])) {
            const char c = js_[end];
            if (c == '\\') {
                end += 2;
                continue;
            }
            if (c == '[') inClass = true;
            if (c == ']') inClass = false;
            if (c == '/' && !inClass) break;
            ++end;
        }
        if (end >= js_.size() || js_[end] != '/') {
            copy(1);
            previous_ = '/';
            previousWord_ = {};
            return;
        }
        copy(end + 1 - i_);
        while (i_ < js_.size() && isWordByte(js_[i_])) copy(1);  // flags
        markValue();
    }

    // The text of a template literal after '`' or after a substitution's '}': up to the
    // closing '`' or into the next "${".
    void copyTemplateText() {
        std::size_t end = i_;
        while (end < js_.size()) {
            if (js_[end] == '\\') {
                end += 2;
                continue;
            }
            if (js_[end] == '`') {
                copy(end + 1 - i_);
                markValue();
                return;
            }
            if (js_.substr(end, 2) == "${") {
                copy(end + 2 - i_);
                ++braceDepth_;
                templateDepths_.push_back(braceDepth_);
                previous_ = '{';
                previousWord_ = {};
                return;
            }
            ++end;
        }
        copy(js_.size() - i_);
    }

    std::string& out_;
    std::string_view js_;
    std::size_t i_ = 0;
    char previous_ = 0;  // last significant token: 'a' word, 'v' other value, else the punctuator
    std::string_view previousWord_;
    int braceDepth_ = 0;
    std::vector<int> templateDepths_;  // brace depth at which each open substitution closes
};

}  // namespace

void AppendScriptWithoutComments(std::string& out, std::string_view js) { ScriptScanner(out, js).Run(); }

}  // namespace html
