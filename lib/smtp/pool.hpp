#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "io/wake_event.hpp"
#include "smtp/session.hpp"
#include "smtp/stop_signal.hpp"
#include "smtp/time_limits.hpp"

namespace smtp {

struct KeepAlive {
    std::chrono::steady_clock::duration Idle = std::chrono::seconds(30);  // unused this long: QUIT
    std::uint64_t MaxMessages = 100;                                     // then QUIT
    std::chrono::steady_clock::duration QuitLimit = std::chrono::seconds(10);  // QUIT's wait for 221
};

// Authenticated connections kept between submissions, TLS included, so that a message
// costs MAIL, RCPT, DATA and the data rather than a whole dialogue. A Send takes the
// connection parked last, or opens one when none is idle; so there are never more
// connections than Sends at once, and under a light load the extra ones go idle and
// close. A connection is closed with QUIT after `Idle` unused, after `MaxMessages`
// messages, and at Close. A kept connection that the server closed while it lay idle (end
// of stream, reset, 421 at MAIL) is replaced by a new one for the same message: that is
// not a failure. A failure after the final dot is the submission's failure, as on a
// connection of its own.
//
// Every call must come from one thread. Always owned by a shared_ptr.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    // Told, for the log, when a connection is opened (once it is ready for its second
    // message) and when one is closed for another reason than idleness.
    using Note = std::function<void(std::string_view)>;

    // With `stop` (which must outlive the pool), a stop abandons each Send as SendMail's does.
    ConnectionPool(KeepAlive keep, TimeLimits limits, Note note, StopSignal* stop = nullptr);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Submits one message, as SendMail does, on a kept connection when there is one. The
    // submission's texts must outlive the call.
    asio::awaitable<base::Status> Send(Submission submission);

    // QUITs every idle connection at once, each waiting at most `QuitLimit`, and returns
    // when all are closed. Connections still in use are closed with QUIT once their
    // message is done.
    asio::awaitable<void> Close();
    // Closes as Close does, without its note: returns how many idle connections it closed,
    // for a caller that notes the count of several pools in one line.
    asio::awaitable<std::size_t> CloseUnnoted();

    std::size_t Idle() const { return idle_.size(); }

private:
    struct Kept;

    std::shared_ptr<Kept> take();
    void park(std::shared_ptr<Kept> kept);
    void spawnLeave(std::shared_ptr<Kept> kept);
    asio::awaitable<void> leave(std::shared_ptr<Kept> kept);

    KeepAlive keep_;
    TimeLimits limits_;
    Note note_;
    StopSignal* stop_;
    std::vector<std::shared_ptr<Kept>> idle_;  // the one parked last at the back
    bool closing_ = false;
    std::size_t leaving_ = 0;               // QUITs under way
    io::WakeEvent* quitsDone_ = nullptr;    // Close waits on it for the QUITs to end
};

// The note of a stop that closed `count` kept connections: "SMTP connections closed at
// stop: <count>".
std::string ClosedAtStopLine(std::size_t count);

}  // namespace smtp
