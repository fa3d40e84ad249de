#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace amqp::detail {

// Runs an action (closing a socket, typically) if it is still armed when the time is up,
// which fails every operation pending on that socket at once. Disarmed by Cancel() or by
// destruction; the timer's handler holds only a weak reference, so it may fire late safely.
class Deadline {
public:
    Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration after, std::function<void()> onExpiry)
        : state_(std::make_shared<State>(std::move(executor), std::move(onExpiry))) {
        state_->timer.expires_after(after);
        state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](std::error_code error) {
            const auto state = weak.lock();
            if (error || !state || !state->armed) return;
            state->expired = true;
            state->onExpiry();
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { Cancel(); }

    void Cancel() {
        state_->armed = false;
        state_->timer.cancel();
    }
    bool Expired() const { return state_->expired; }

private:
    struct State {
        State(asio::any_io_executor executor, std::function<void()> action)
            : timer(std::move(executor)), onExpiry(std::move(action)) {}
        asio::steady_timer timer;
        std::function<void()> onExpiry;
        bool armed = true;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace amqp::detail
