#include "json/reader.hpp"

namespace json {

bool Reader::EnterObject() {
    if (Peek() != Kind::Object) return false;
    ++pos_;
    return true;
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

void Reader::skipString() {
    ++pos_;
    finishString();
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
