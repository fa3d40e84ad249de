#include "io/deadline.hpp"

#include <system_error>

namespace io {
namespace {

// now + after, held at the clock's end for limits longer than what is left of it.
Deadline::Clock::time_point dueAfter(Deadline::Clock::duration after) {
    const auto now = Deadline::Clock::now();
    if (after > Deadline::Clock::time_point::max() - now) return Deadline::Clock::time_point::max();
    return now + after;
}

}  // namespace

struct Deadline::State {
    State(asio::any_io_executor executor, std::function<void()> action)
        : timer(std::move(executor)), onExpiry(std::move(action)) {}
    asio::steady_timer timer;
    std::function<void()> onExpiry;
    Clock::time_point due;
    bool armed = false;
    bool sleeping = false;  // the timer has a wait pending
    bool expired = false;
};

Deadline::Deadline(asio::any_io_executor executor, std::function<void()> onExpiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(onExpiry))) {}

Deadline::Deadline(asio::any_io_executor executor, Clock::duration after, std::function<void()> onExpiry)
    : Deadline(std::move(executor), std::move(onExpiry)) {
    Arm(after);
}

Deadline::~Deadline() { Cancel(); }

void Deadline::Arm(Clock::duration after) {
    State& state = *state_;
    state.due = dueAfter(after);
    state.armed = true;
    state.expired = false;
    if (!state.sleeping || state.due < state.timer.expiry()) sleepUntil(state_, state.due);
}

bool Deadline::Expired() const { return state_->expired; }

void Deadline::Disarm() { state_->armed = false; }

void Deadline::Cancel() {
    state_->armed = false;
    state_->sleeping = false;
    state_->timer.cancel();
}

void Deadline::sleepUntil(const std::shared_ptr<State>& state, Clock::time_point wakeUp) {
    // Setting the expiry withdraws a pending wait, whose handler then sees an error.
    state->timer.expires_at(wakeUp);
    state->sleeping = true;
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](const std::error_code& error) {
        const auto live = weak.lock();
        if (error || !live) return;
        live->sleeping = false;
        if (!live->armed) return;
        if (Clock::now() < live->due) return sleepUntil(live, live->due);
        live->armed = false;
        live->expired = true;
        live->onExpiry();
    });
}

}  // namespace io
