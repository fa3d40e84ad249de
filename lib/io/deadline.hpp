#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace io {

// Runs an action (closing a socket, typically, which fails every operation pending on it
// at once) when a time limit runs out while armed. Arm() starts a limit, Disarm() ends it;
// it may be armed again any number of times, one limit at a time.
//
// One timer serves every limit. It sleeps until the earliest time it was armed for and,
// woken for a limit since moved later, sleeps again; so arming is a clock read rather than
// a timer cancelled and started anew for every step of a dialogue.
//
// Destruction disarms it; the timer's handler holds only a weak reference, so it may fire
// late safely, and the action never runs after the Deadline is gone: an action that uses
// its owner's members is safe when the Deadline is one of them.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline(asio::any_io_executor executor, std::function<void()> onExpiry);
    // Armed at once for `after`.
    Deadline(asio::any_io_executor executor, Clock::duration after, std::function<void()> onExpiry);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline();

    void Arm(Clock::duration after);
    void Disarm();
    // Disarms and stops the timer, for an owner that is done with it.
    void Cancel();

    // True once the action ran for the last limit armed.
    bool Expired() const;

private:
    struct State;
    static void sleepUntil(const std::shared_ptr<State>& state, Clock::time_point wakeUp);

    std::shared_ptr<State> state_;
};

}  // namespace io
