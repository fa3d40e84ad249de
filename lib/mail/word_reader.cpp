#include "mail/word_reader.hpp"

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "mail/characters.hpp"
#include "mail/ip_literal.hpp"

namespace mail {
namespace {

bool isInvalid(const base::utf8::Decoded& decoded) {
    return decoded.CodePoint == base::utf8::kReplacement && decoded.Size == 1;
}

base::Status checkDots(std::string_view atom) {
    if (atom.starts_with('.')) return base::Fail("mail: leading dot in atom");
    if (atom.find("..") != std::string_view::npos) return base::Fail("mail: double dot in atom");
    if (atom.ends_with('.')) return base::Fail("mail: trailing dot in atom");
    return {};
}

}  // namespace

bool WordReader::Consume(char c) {
    if (Empty() || Peek() != c) return false;
    rest_.remove_prefix(1);
    return true;
}

void WordReader::SkipSpace() {
    while (!Empty() && IsWhiteSpace(static_cast<unsigned char>(Peek()))) rest_.remove_prefix(1);
}

base::Status WordReader::SkipComments() {
    SkipSpace();
    while (Consume('(')) {
        auto comment = ReadComment();
        if (!comment) return base::Fail(comment.error());
        SkipSpace();
    }
    return {};
}

base::Result<std::string_view> WordReader::ReadAtom(bool checkDotRules) {
    std::size_t length = 0;
    while (length < rest_.size()) {
        const auto decoded = base::utf8::DecodeCodePoint(rest_.substr(length));
        if (isInvalid(decoded)) return base::Fail("mail: invalid utf-8 in address: " + base::QuoteRequestText(rest_));
        if (!IsAtomChar(decoded.CodePoint)) break;
        length += decoded.Size;
    }
    if (length == 0) return base::Fail("mail: invalid string");
    const std::string_view atom = rest_.substr(0, length);
    rest_.remove_prefix(length);
    if (checkDotRules) {
        if (auto dots = checkDots(atom); !dots) return base::Fail(dots.error());
    }
    return atom;
}

base::Result<std::string> WordReader::ReadQuotedString() {
    std::string content;
    bool escaped = false;
    std::size_t at = 1;  // past the opening quote
    for (;;) {
        if (at >= rest_.size()) return base::Fail("mail: unclosed quoted-string");
        const auto decoded = base::utf8::DecodeCodePoint(rest_.substr(at));
        if (isInvalid(decoded)) return base::Fail("mail: invalid utf-8 in quoted-string: " + base::QuoteRequestText(rest_));
        const char32_t c = decoded.CodePoint;
        const bool plain = escaped ? (IsVisible(c) || IsWhiteSpace(c)) : (IsQuotedChar(c) || IsWhiteSpace(c));
        if (plain) {
            content.append(rest_.substr(at, decoded.Size));
            escaped = false;
        } else if (!escaped && c == '"') {
            rest_.remove_prefix(at + 1);
            return content;
        } else if (!escaped && c == '\\') {
            escaped = true;
        } else {
            return base::Fail("mail: bad character in quoted-string: " + base::QuoteCodePoint(c));
        }
        at += decoded.Size;
    }
}

base::Result<std::string> WordReader::ReadComment() {
    std::string content;
    int depth = 1;
    while (!Empty()) {
        // A backslash takes the next byte as it is; a lone one at the end is just text.
        if (Peek() == '\\' && rest_.size() > 1) {
            rest_.remove_prefix(1);
        } else if (Peek() == '(') {
            ++depth;
        } else if (Peek() == ')' && --depth == 0) {
            rest_.remove_prefix(1);
            return content;
        }
        content.push_back(Peek());
        rest_.remove_prefix(1);
    }
    return base::Fail("mail: misformatted parenthetical comment");
}

base::Result<std::string> WordReader::ReadDomainLiteral() {
    Consume('[');
    std::string_view content = rest_;
    std::size_t length = 0;
    for (;;) {
        if (Empty()) return base::Fail("mail: unclosed domain-literal");
        if (Peek() == ']') break;
        const auto decoded = base::utf8::DecodeCodePoint(rest_);
        if (isInvalid(decoded)) return base::Fail("mail: invalid utf-8 in domain-literal: " + base::QuoteRequestText(rest_));
        if (!IsDomainLiteralChar(decoded.CodePoint)) {
            return base::Fail("mail: bad character in domain-literal: " + base::QuoteCodePoint(decoded.CodePoint));
        }
        length += decoded.Size;
        rest_.remove_prefix(decoded.Size);
    }
    rest_.remove_prefix(1);
    content = content.substr(0, length);
    if (!IsIPAddress(content)) return base::Fail("mail: invalid IP address in domain-literal: " + base::QuoteRequestText(content));
    std::string literal = "[";
    literal.append(content).push_back(']');
    return literal;
}

}  // namespace mail
