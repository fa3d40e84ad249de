#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error is its message text and nothing else: wrapping copies the inner text into
// the new message, so no cause chain travels with it.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& Message() const noexcept { return message_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
};

// "words: inner"
inline Error Wrap(std::string_view words, const Error& inner) {
    std::string text;
    text.reserve(words.size() + 2 + inner.Message().size());
    text.append(words).append(": ").append(inner.Message());
    return Error(std::move(text));
}

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace base
