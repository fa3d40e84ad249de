#pragma once

#include <atomic>
#include <mutex>

#include <asio/awaitable.hpp>

#include "email/token_bucket.hpp"
#include "observe/observe.hpp"

namespace smtp {
class StopSignal;
}

namespace email {

// The waiting side of a TokenBucket, shared by every event loop of the process: one bucket
// per relay under a lock, so the rate holds for the whole process however many loops send.
// A send asks for its turn and waits for it on a timer of its own loop (the executor of
// the task that waits), so that no timer is ever touched from another thread. One per
// relay; with metrics, the waits show in the relay's series.
//
// The stop has two halves. Stop() (any thread) marks it: every wait that begins after it
// returns Stopped at once. The waits already under way end by their loop's StopSignal,
// which the caller passes to Wait and triggers on that loop (smtp::LoopStops): the wake-up
// cancels the timer where it lives.
//
// It must outlive its waits.
class RateLimiter {
public:
    enum class Turn { Go, Stopped };

    // `perSecond` above 0; `metrics` may be null.
    explicit RateLimiter(double perSecond, observe::RelayMetrics* metrics = nullptr);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Returns Go at the send's turn (at once while the bucket has turns), Stopped once the
    // stop began: marked by Stop(), or triggered on `stop`, the signal of the caller's loop
    // (may be null). A wait that ends so, or that its caller cancelled, gives its turn back.
    asio::awaitable<Turn> Wait(smtp::StopSignal* stop);

    // Any thread.
    void Stop() { stopping_.store(true); }
    bool Stopping() const { return stopping_.load(); }

private:
    TokenBucket::Clock::time_point take(TokenBucket::Clock::time_point now);
    void giveBack();

    std::mutex lock_;  // held for one call of the bucket alone, never across a wait
    TokenBucket bucket_;
    observe::RelayMetrics* metrics_;
    std::atomic<bool> stopping_{false};
};

}  // namespace email
