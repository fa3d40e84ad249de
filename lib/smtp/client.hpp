#pragma once

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "smtp/session.hpp"
#include "smtp/stop_signal.hpp"
#include "smtp/time_limits.hpp"

namespace smtp {

// Submits one message on a connection of its own: EHLO (HELO when refused), STARTTLS when
// offered, AUTH PLAIN when EHLO was accepted, MAIL, RCPT for each recipient, DATA, QUIT.
// With Tls::Implicit the TLS handshake (verified the same way) comes before the greeting,
// and STARTTLS is never sent.
// Succeeds once the server has answered 250 to the end of the data, whatever QUIT then
// meets (another reply, a broken connection, its time limit).
// A refusal of MAIL, RCPT, DATA or the end of the data is followed by QUIT. Runs on the
// caller's executor; many submissions may run at once on one thread. The connection is
// closed on every path, over TLS with a close_notify unless it is broken. The
// submission's texts must outlive the call.
// Both arguments are taken by value: the coroutine may start after the caller's
// temporaries are gone.
// With `stop`, a stop abandons the submission before its final dot (the error is
// AbandonedAtStop()) and ends it without QUIT after the reply to that dot (StopSignal).
asio::awaitable<base::Status> SendMail(Submission submission, TimeLimits limits = {}, StopSignal* stop = nullptr);

class Connection;

// Carries out the session's actions on the connection, from `action` until the session
// finishes, and returns that Finish. Leaves the connection open, unless a `stop` closed it:
// then, before the final dot, the Finish is AbandonedAtStop() with ActionAfter::Close.
asio::awaitable<Action> Drive(Connection& connection, Session& session, Action action, const TimeLimits& limits,
                              StopSignal* stop = nullptr);

}  // namespace smtp
