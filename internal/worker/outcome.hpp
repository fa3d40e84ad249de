#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace worker {

// Where the handling of a request failed. The texts (StageText) are those of the errors'
// stage marks (smtp/failure.hpp, observe/observe.hpp), which the log and the metrics show.
enum class Stage {
    None,      // no failure, or one without a stage mark
    Decode,    // the body is not a request
    Template,  // unknown template type, or rendering failed
    Address,   // the sender's checks before connecting: addresses, subject
    Connect, Tls, Greeting, Hello, StartTls, Auth, Mail, Rcpt, Data, Quit,  // the SMTP dialogue
};

std::string_view StageText(Stage stage);
// The stage of an error's mark; Stage::None for a mark it does not know, or none.
Stage StageOf(const base::Error& error);

// What came of handling one delivery.
enum class OutcomeKind {
    Sent,           // the server took the message
    InvalidBody,    // the body is not a request; it never will be
    OversizedBody,  // the body was over MAX_MESSAGE_BYTES and was not kept
    RequestFailed,  // failed for a reason of the request's own: sending it again fails again
    ServerFailed,   // failed for a reason of the server's: the next request would fail too
    Abandoned,      // given up at the stop before the server took anything
};

struct Outcome {
    OutcomeKind Kind = OutcomeKind::Sent;
    worker::Stage Stage = worker::Stage::None;
    std::optional<base::Error> Error = {};  // for every kind but Sent
    std::optional<std::string> To = {};     // the request's recipient; nothing for a body that is not a request

    // The outcome of a decoded request's handling, classed by whose failure it is.
    static Outcome Of(const base::Status& handled, std::string to);
    // A body that is not a request.
    static Outcome Invalid(base::Error error, bool oversized);
};

}  // namespace worker
