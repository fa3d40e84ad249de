#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/characters.hpp"
#include "json/kind.hpp"
#include "json/validate.hpp"

namespace json {

// A string as written: the characters between its quotes, and whether they are also its
// text (no escape and no byte outside ASCII), so that a caller can take them as they stand.
struct RawString {
    std::string_view Text;
    bool Plain = false;

    friend bool operator==(const RawString&, const RawString&) = default;
};

// A pull reader over a validated text: the caller walks the values in order and takes what
// it wants. It stands before a value at the start, after NextKey returned true and after
// NextElement returned true; each call below that reads a value needs it to stand there.
// A call that does not fit the value in front returns false or nullopt and moves nothing.
class Reader {
public:
    explicit Reader(const ValidText& text) : text_(text.Text()) {}

    // The kind of the value in front (Null when nothing is left, which a caller that follows
    // the structure never sees).
    Kind Peek();

    // Steps into the object in front; false if it is not an object.
    bool EnterObject();

    // Sets `key` to the raw key of the next member (the characters between its quotes,
    // escapes as written) and leaves the reader before the member's value. false once the
    // object has no more members; the reader then stands after the object.
    // (Strings come back through a reference rather than a returned optional: the copy out of
    // an optional costs a stalled load on every member of a hot loop.)
    bool NextKey(RawString& key);

    // Steps into the array in front; false if it is not an array.
    bool EnterArray();

    // true when another element follows, the reader standing before it; false at the end
    // of the array, the reader then standing after it.
    bool NextElement();

    // Sets `string` to the string in front, as written; false if it is not a string.
    bool ReadRawString(RawString& string);

    // The text of the number, true, false or null in front, as written.
    std::optional<std::string_view> ReadRawScalar();

    // Passes over the value in front, however deeply it nests.
    void Skip();

private:
    void skipWhitespace();
    // From the opening quote to just past the closing one.
    RawString readString();
    void skipString();
    void finishString();
    void skipScalar();
    void skipContainer();
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The calls made for every member are defined here so that they inline into the caller's
// loop: the reader's position and the strings it returns then stay in registers.

inline Kind Reader::Peek() {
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

inline bool Reader::NextKey(RawString& key) {
    skipWhitespace();
    if (at(',')) {
        ++pos_;
        skipWhitespace();
    }
    if (!at('"')) {
        if (at('}')) ++pos_;
        return false;
    }
    key = readString();
    skipWhitespace();
    if (at(':')) ++pos_;
    return true;
}

inline bool Reader::ReadRawString(RawString& string) {
    if (Peek() != Kind::String) return false;
    string = readString();
    return true;
}

inline void Reader::skipWhitespace() { pos_ = characters::SkipWhitespace(text_, pos_); }

// A string is plain until its first escape or byte outside ASCII; only then does the scan
// fall back to looking for the closing quote alone.
inline RawString Reader::readString() {
    const std::size_t start = ++pos_;
    pos_ = characters::ScanTo<characters::QuoteBackslashOrNonAscii>(text_, pos_);
    const bool plain = at('"');
    if (plain) {
        ++pos_;
    } else {
        finishString();
    }
    return RawString{text_.substr(start, pos_ - 1 - start), plain};
}

// From inside a string to just past its closing quote. The text is valid, so a backslash
// always has its escaped character after it.
inline void Reader::finishString() {
    for (;;) {
        pos_ = characters::ScanTo<characters::QuoteOrBackslash>(text_, pos_);
        if (pos_ >= text_.size()) return;
        if (text_[pos_] == '"') {
            ++pos_;
            return;
        }
        pos_ += 2;
    }
}

}  // namespace json
