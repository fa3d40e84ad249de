#include "html/context_analysis.hpp"

#include <algorithm>

#include "base/quote.hpp"
#include "html/css_comments.hpp"
#include "html/html_names.hpp"
#include "html/placeholder.hpp"
#include "html/script_comments.hpp"
#include "html/template_error.hpp"

namespace html {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lower(c);
    return result;
}

std::string tagWords(std::string_view lowerTagName) {
    std::string words = "<";
    return words.append(lowerTagName).append(">");
}

// Walks the template once, copying its text to the literal and recording where each
// placeholder's value goes. Every member function starts at pos_ on the construct it
// names and leaves pos_ just past it.
class Analyser {
public:
    Analyser(std::string_view name, std::string_view text) : name_(name), text_(text) {
        result_.Literal.reserve(text.size());
    }

    base::Result<AnalysedText> Run() {
        while (pos_ < text_.size()) {
            if (auto status = scanMarkupOrText(); !status) return base::Fail(status.error());
        }
        return std::move(result_);
    }

private:
    base::Status scanMarkupOrText() {
        if (at(kPlaceholderOpen)) return placeholderInText();
        if (text_[pos_] != '<') {
            copyUpTo(text_.find_first_of("<{", pos_ + 1));
            return {};
        }
        if (at("<!--")) return copyDeclaration("-->", "an HTML comment");
        const char next = charAt(pos_ + 1);
        if (next == '!' || next == '?') return copyDeclaration(">", "a markup declaration");
        if (next == '/' && isAsciiLetter(charAt(pos_ + 2))) return scanTag();
        if (isAsciiLetter(next)) return scanTag();
        copyUpTo(pos_ + 1);  // a '<' that opens nothing is text
        return {};
    }

    // A value in text can never hold '<' or '>', but right after a literal '<' its
    // letters would become a tag name, so that spot is refused.
    base::Status placeholderInText() {
        auto token = readPlaceholder(pos_);
        if (!token) return base::Fail(token.error());
        const std::string& literal = result_.Literal;
        for (std::string_view opener : {"<", "</", "<!", "<?"}) {
            if (literal.ends_with(opener)) return refuse(pos_, "right after '<', where it could open a tag");
        }
        addSite(token->Field, Context::Text);
        pos_ = token->End;
        return {};
    }

    base::Status copyDeclaration(std::string_view terminator, std::string_view what) {
        const std::size_t start = pos_;
        const std::size_t close = text_.find(terminator, pos_ + 2);
        const std::size_t end = (close == std::string_view::npos) ? text_.size() : close + terminator.size();
        if (auto status = refuseAnyPlaceholder(start, end, std::string("in ").append(what)); !status) return status;
        if (close == std::string_view::npos) return fail(start, std::string(what).append(" is never closed"));
        copyUpTo(end);
        return {};
    }

    base::Status scanTag() {
        const std::size_t start = pos_;
        const bool isEndTag = charAt(pos_ + 1) == '/';
        const std::size_t nameStart = pos_ + (isEndTag ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < text_.size() && !isSpace(text_[nameEnd]) && text_[nameEnd] != '/' && text_[nameEnd] != '>') {
            ++nameEnd;
        }
        if (auto status = refuseAnyPlaceholder(nameStart, nameEnd, "in a tag name"); !status) return status;
        const std::string tagName = lowered(text_.substr(nameStart, nameEnd - nameStart));
        copyUpTo(nameEnd);

        if (auto status = scanAttributes(tagName, start); !status) return status;
        if (isEndTag) return {};
        return scanElementContent(tagName);
    }

    // From after the tag name through the closing '>'.
    base::Status scanAttributes(const std::string& tagName, std::size_t tagStart) {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (at(kPlaceholderOpen)) return refuse(pos_, "inside the tag " + tagWords(tagName));
            if (c == '>') {
                copyUpTo(pos_ + 1);
                return {};
            }
            if (isSpace(c) || c == '/') {
                copyUpTo(pos_ + 1);
                continue;
            }
            if (auto status = scanAttribute(tagName); !status) return status;
        }
        return fail(tagStart, "the tag " + tagWords(tagName) + " is never closed");
    }

    base::Status scanAttribute(const std::string& tagName) {
        const std::size_t nameStart = pos_;
        std::size_t nameEnd = pos_ + 1;  // a name may begin with '='
        while (nameEnd < text_.size() && !isSpace(text_[nameEnd]) && text_[nameEnd] != '/' &&
               text_[nameEnd] != '>' && text_[nameEnd] != '=') {
            ++nameEnd;
        }
        if (auto status = refuseAnyPlaceholder(nameStart, nameEnd, "in an attribute name of " + tagWords(tagName));
            !status) {
            return status;
        }
        const std::string attribute = lowered(text_.substr(nameStart, nameEnd - nameStart));
        copyUpTo(nameEnd);

        copyUpTo(skipSpaces(pos_));
        if (charAt(pos_) != '=') return {};
        copyUpTo(skipSpaces(pos_ + 1));
        if (pos_ >= text_.size()) return {};  // the caller reports the open tag
        return scanAttributeValue(attribute);
    }

    base::Status scanAttributeValue(const std::string& attribute) {
        const char quote = text_[pos_];
        if (quote != '\'' && quote != '"') {
            std::size_t end = pos_;
            while (end < text_.size() && !isSpace(text_[end]) && text_[end] != '>') ++end;
            if (auto status = refuseAnyPlaceholder(pos_, end, "in the unquoted value of " + attributeWords(attribute));
                !status) {
                return status;
            }
            copyUpTo(end);
            return {};
        }

        const std::size_t valueStart = pos_ + 1;
        const std::size_t close = text_.find(quote, valueStart);
        const std::size_t valueEnd = (close == std::string_view::npos) ? text_.size() : close;
        const std::size_t placeholder = text_.substr(0, valueEnd).find(kPlaceholderOpen, valueStart);
        if (placeholder != std::string_view::npos) return placeholderInValue(attribute, quote, placeholder, valueEnd);
        if (close == std::string_view::npos) return fail(pos_, "the value of " + attributeWords(attribute) + " is never closed");
        copyUpTo(close + 1);
        return {};
    }

    // Only one shape is accepted: the placeholder is the whole value, between apostrophes,
    // of an attribute that takes a URL. Anywhere else in a value the escaping would
    // depend on text the engine does not analyse.
    base::Status placeholderInValue(const std::string& attribute, char quote, std::size_t placeholder,
                                    std::size_t valueEnd) {
        auto token = readPlaceholder(placeholder);
        if (!token) return base::Fail(token.error());
        if (!TakesUrl(attribute)) return refuse(placeholder, "in the value of " + attributeWords(attribute) + ", which is not a URL");
        if (quote != '\'') return refuse(placeholder, "in " + attributeWords(attribute) + " quoted with '\"'; quote it with apostrophes");
        const bool wholeValue = placeholder == pos_ + 1 && token->End == valueEnd;
        if (!wholeValue) return refuse(placeholder, "in part of the value of " + attributeWords(attribute));
        copyUpTo(pos_ + 1);
        addSite(token->Field, Context::UrlAttribute);
        pos_ = token->End;
        copyUpTo(pos_ + 1);
        return {};
    }

    base::Status scanElementContent(const std::string& tagName) {
        const ElementContent content = ContentOf(tagName);
        if (content == ElementContent::Markup) return {};
        const std::size_t start = pos_;
        const std::size_t end = (content == ElementContent::Plaintext) ? text_.size() : findEndTag(tagName);
        if (content == ElementContent::Rcdata) return scanRcdata(end, tagName, start);

        const std::string where = "in a " + tagWords(tagName) + " element";
        if (auto status = refuseAnyPlaceholder(start, end, where); !status) return status;
        if (end == text_.size()) return fail(start, "the " + tagWords(tagName) + " element is never closed");
        const std::string_view body = text_.substr(start, end - start);
        if (content == ElementContent::Style) {
            AppendCssWithoutComments(result_.Literal, body);
        } else if (content == ElementContent::Script) {
            AppendScriptWithoutComments(result_.Literal, body);
        } else {
            result_.Literal.append(body);
        }
        pos_ = end;
        return {};
    }

    // Text without tags: placeholders are text, nothing else is markup until the end tag.
    base::Status scanRcdata(std::size_t end, const std::string& tagName, std::size_t start) {
        while (pos_ < end) {
            if (at(kPlaceholderOpen)) {
                if (auto status = placeholderInText(); !status) return status;
                continue;
            }
            copyUpTo(std::min(end, text_.find(kPlaceholderOpen, pos_)));
        }
        if (end == text_.size()) return fail(start, "the " + tagWords(tagName) + " element is never closed");
        return {};
    }

    // Where "</name" followed by a blank, '/' or '>' begins, or the text's end.
    std::size_t findEndTag(std::string_view lowerTagName) const {
        for (std::size_t i = text_.find("</", pos_); i != std::string_view::npos; i = text_.find("</", i + 1)) {
            const std::size_t after = i + 2 + lowerTagName.size();
            if (after > text_.size()) break;
            if (lowered(text_.substr(i + 2, lowerTagName.size())) != lowerTagName) continue;
            const char next = charAt(after);
            if (after == text_.size() || isSpace(next) || next == '/' || next == '>') return i;
        }
        return text_.size();
    }

    std::expected<PlaceholderToken, base::Error> readPlaceholder(std::size_t at) const {
        auto token = ReadPlaceholder(text_, at);
        if (!token) return std::unexpected(TemplateError(name_, lineAt(at), token.error()));
        return *token;
    }

    base::Status refuseAnyPlaceholder(std::size_t begin, std::size_t end, const std::string& where) const {
        const std::size_t found = text_.substr(0, end).find(kPlaceholderOpen, begin);
        if (found == std::string_view::npos) return {};
        return refuse(found, where);
    }

    base::Status refuse(std::size_t at, const std::string& where) const {
        auto token = readPlaceholder(at);
        if (!token) return base::Fail(token.error());
        return fail(at, "placeholder " + base::Quote(token->Field) + " " + where);
    }

    base::Status fail(std::size_t at, const std::string& what) const {
        return base::Fail(TemplateError(name_, lineAt(at), what));
    }

    static std::string attributeWords(const std::string& attribute) { return "attribute " + base::Quote(attribute); }

    void addSite(std::string_view field, Context context) {
        result_.Sites.push_back(PlaceholderSite{result_.Literal.size(), std::string(field), context, lineAt(pos_)});
    }

    // Copies the text up to `end` (at most the text's end) and moves past it; cannot fail.
    void copyUpTo(std::size_t end) {
        end = std::min(end, text_.size());
        result_.Literal.append(text_.substr(pos_, end - pos_));
        pos_ = end;
    }

    std::size_t skipSpaces(std::size_t from) const {
        while (from < text_.size() && isSpace(text_[from])) ++from;
        return from;
    }

    bool at(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }
    char charAt(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    std::size_t lineAt(std::size_t offset) const {
        const std::string_view before = text_.substr(0, offset);
        return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    }

    std::string_view name_;
    std::string_view text_;
    std::size_t pos_ = 0;
    AnalysedText result_;
};

}  // namespace

base::Result<AnalysedText> AnalyseContexts(std::string_view templateName, std::string_view text) {
    return Analyser(templateName, text).Run();
}

}  // namespace html
