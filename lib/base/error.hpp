#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// What kind of failure an error reports, for callers that act on the kind rather than on
// the text (whether to wait before a retry, what to count).
enum class ErrorClass {
    None,      // not classified: a check of our own, a fault of the request
    Network,   // the peer could not be reached (name lookup, connect) or the connection broke
    Timeout,   // a time limit ran out
    Tls,       // TLS could not be set up: context, handshake, certificate verification
    Reply,     // the peer answered with a refusal; ReplyCode() holds its code
    Protocol,  // the peer broke the protocol: a malformed reply, an answer out of place
    Abandoned, // given up by ourselves at a stop, before the peer could take anything
};

// An error is its message text, with optional facets beside it: its class, the peer's
// reply code (0 when there is none) and the stage of a dialogue where it arose (empty when
// none). Wrapping copies the inner text into the new message and keeps the inner facets,
// so no cause chain travels with it, yet the kind of the failure is not lost.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, ErrorClass kind, int replyCode = 0)
        : message_(std::move(message)), class_(kind), replyCode_(replyCode) {}

    const std::string& Message() const noexcept { return message_; }
    ErrorClass Class() const noexcept { return class_; }
    int ReplyCode() const noexcept { return replyCode_; }
    std::string_view Stage() const noexcept { return stage_; }

    // Marks the stage where the error arose. The label is kept as a view: pass a literal.
    void SetStage(std::string_view stage) noexcept { stage_ = stage; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    ErrorClass class_ = ErrorClass::None;
    int replyCode_ = 0;
    std::string_view stage_;
};

// "words: inner", with the inner error's class, reply code and stage.
inline Error Wrap(std::string_view words, const Error& inner) {
    std::string text;
    text.reserve(words.size() + 2 + inner.Message().size());
    text.append(words).append(": ").append(inner.Message());
    Error outer(std::move(text), inner.Class(), inner.ReplyCode());
    outer.SetStage(inner.Stage());
    return outer;
}

// A value or the error that kept it from being made. [[nodiscard]]: a result left unread
// is an error left unhandled, so the compiler refuses it; where dropping one is meant,
// say so with a (void) cast and the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result() = default;
    // From the standard type, which the monadic operations (and_then, transform) return.
    Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace base
