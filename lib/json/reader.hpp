#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/kind.hpp"
#include "json/validate.hpp"

namespace json {

// A pull reader over a validated text: the caller walks the values in order and takes what
// it wants. It stands before a value at the start, after NextKey returned a key and after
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

    // The raw key of the next member (the characters between its quotes, escapes as written),
    // leaving the reader before the member's value. nullopt once the object has no more
    // members; the reader then stands after the object.
    std::optional<std::string_view> NextKey();

    // Steps into the array in front; false if it is not an array.
    bool EnterArray();

    // true when another element follows, the reader standing before it; false at the end
    // of the array, the reader then standing after it.
    bool NextElement();

    // The characters between the quotes of the string in front, as written.
    std::optional<std::string_view> ReadRawString();

    // The text of the number, true, false or null in front, as written.
    std::optional<std::string_view> ReadRawScalar();

    // Passes over the value in front, however deeply it nests.
    void Skip();

private:
    void skipWhitespace();
    void skipString();
    void skipScalar();
    void skipContainer();
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace json
