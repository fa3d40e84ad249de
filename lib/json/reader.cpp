#include "json/reader.hpp"

#include "json/characters.hpp"

namespace json {

Kind Reader::Peek() {
    skipWhitespace();
    if (pos_ >= text_.size()) return Kind::Null;
    switch (text_[pos_]) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't': case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        default: return Kind::Number;
    }
}

bool Reader::EnterObject() {
    if (Peek() != Kind::Object) return false;
    ++pos_;
    return true;
}

std::optional<std::string_view> Reader::NextKey() {
    skipWhitespace();
    if (at(',')) {
        ++pos_;
        skipWhitespace();
    }
    if (!at('"')) {
        if (at('}')) ++pos_;
        return std::nullopt;
    }
    const std::size_t start = pos_ + 1;
    skipString();
    const std::string_view key = text_.substr(start, pos_ - 1 - start);
    skipWhitespace();
    if (at(':')) ++pos_;
    return key;
}

bool Reader::EnterArray() {
    if (Peek() != Kind::Array) return false;
    ++pos_;
    return true;
}

bool Reader::NextElement() {
    skipWhitespace();
    if (at(',')) {
        ++pos_;
        return true;
    }
    if (at(']') || pos_ >= text_.size()) {
        if (at(']')) ++pos_;
        return false;
    }
    return true;
}

std::optional<std::string_view> Reader::ReadRawString() {
    if (Peek() != Kind::String) return std::nullopt;
    const std::size_t start = pos_ + 1;
    skipString();
    return text_.substr(start, pos_ - 1 - start);
}

std::optional<std::string_view> Reader::ReadRawScalar() {
    const Kind kind = Peek();
    if (pos_ >= text_.size() || kind == Kind::String || kind == Kind::Array || kind == Kind::Object) {
        return std::nullopt;
    }
    const std::size_t start = pos_;
    skipScalar();
    return text_.substr(start, pos_ - start);
}

void Reader::Skip() {
    switch (Peek()) {
        case Kind::String: skipString(); break;
        case Kind::Array:
        case Kind::Object: skipContainer(); break;
        default: skipScalar(); break;
    }
}

void Reader::skipWhitespace() { pos_ = characters::SkipWhitespace(text_, pos_); }

// From the opening quote to just past the closing one. The text is valid, so a backslash
// always has its escaped character after it.
void Reader::skipString() {
    ++pos_;
    for (;;) {
        pos_ = characters::SkipPlain(text_, pos_);
        if (pos_ >= text_.size()) return;
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return;
        }
        pos_ += c == '\\' ? 2 : 1;
    }
}

void Reader::skipScalar() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (characters::IsWhitespace(c) || c == ',' || c == ']' || c == '}') return;
        ++pos_;
    }
}

// Valid text balances its brackets, and brackets inside strings are passed over with the
// strings, so a count of open levels is all the stack this needs.
void Reader::skipContainer() {
    std::size_t depth = 0;
    do {
        if (pos_ >= text_.size()) return;
        const char c = text_[pos_];
        if (c == '"') {
            skipString();
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++pos_;
    } while (depth > 0);
}

}  // namespace json
