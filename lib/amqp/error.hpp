#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace amqp {

// Reply codes this client sends or reports itself; the broker may report any other.
inline constexpr std::uint16_t kReplySuccess = 200;
inline constexpr std::uint16_t kAccessRefused = 403;
inline constexpr std::uint16_t kFrameError = 501;
inline constexpr std::uint16_t kSyntaxError = 502;
inline constexpr std::uint16_t kCommandInvalid = 503;
inline constexpr std::uint16_t kChannelError = 504;
inline constexpr std::uint16_t kInternalError = 541;

// A failure of the client or a refusal by the broker: a reply code and its reason.
// Every call of this library that can fail returns it as a base::Error whose message is
// Text(), so callers print one form whatever went wrong, and whose ReplyCode() is Code,
// so callers that act on the code read it there rather than in the text.
struct Error {
    std::uint16_t Code = 0;
    std::string Reason;

    // "Exception (<code>) Reason: <reason as a quoted literal>"
    std::string Text() const;
    base::Error ToError() const { return base::Error(Text(), base::ErrorClass::None, Code); }

    friend bool operator==(const Error&, const Error&) = default;
};

// Inside the client, results keep the code apart from the reason, since the protocol
// sends both back to the broker; calls of the public API turn them into base::Error.
// [[nodiscard]] as base::Result is: a result left unread is an error left unhandled; where
// dropping one is meant, say so with a (void) cast and the reason.
template <class T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Expected() = default;
    // From the standard type, which the monadic operations (and_then, transform) return.
    Expected(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}

    // Compared as the standard type; without this, the standard's comparison with a plain
    // value would take the derived type for one.
    friend bool operator==(const Expected& a, const Expected& b) {
        return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
    }
};

// The errors the client makes itself. Their texts are what a user meets in the log, so
// they are built here and nowhere else.
Error NoSharedMechanism();     // 403: none of our mechanisms is in the broker's list
Error CredentialsRefused();    // 403: the opening failed between start-ok and tune
Error VhostRefused();          // 403: the opening failed between open and open-ok
Error NotOpen();               // 504: the channel or the connection is already closed
Error UnexpectedCommand();     // 503: the broker sent a method we did not expect
Error HeartbeatTimeout();      // 501: nothing heard from the broker for too long
Error Malformed(std::string_view what);  // 501: bytes that do not form a valid frame
// 541: one of the connection's own tasks (reader, writer, heartbeat) failed with `what`.
Error TaskFailed(std::string_view task, std::string_view what);

}  // namespace amqp
