#pragma once

#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace io {

// Wakes the tasks that wait for something another task changes: a waiter checks its own
// condition and waits again while it does not hold,
//
//     while (!ready) co_await event.Wait();
//
// and whoever makes the condition true calls WakeAll(). It is a timer that never expires,
// cancelled to wake: a waiting task counts as work on the executor, and a task still
// waiting when the io_context is destroyed is destroyed with it, like any pending operation.
//
// Used from the one thread that runs the executor; no lock. It must outlive the tasks
// waiting on it (a waiter that wakes looks at its condition, which lives beside the event).
class WakeEvent {
public:
    explicit WakeEvent(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    // Returns at the next WakeAll(), never at once: check the condition first.
    asio::awaitable<void> Wait() {
        std::error_code woken;  // operation_aborted: the wake-up
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }

    // Wakes every task waiting now; a task that waits after this call waits for the next.
    void WakeAll() { timer_.cancel(); }

    asio::any_io_executor Executor() { return timer_.get_executor(); }

private:
    asio::steady_timer timer_;
};

}  // namespace io
