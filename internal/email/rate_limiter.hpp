#pragma once

#include <list>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "email/token_bucket.hpp"
#include "observe/observe.hpp"

namespace email {

// The waiting side of a TokenBucket: a send asks for its turn and waits for it on a
// timer. Stop() ends every wait at once and every later one, with a result of its own, so
// that a stopping service does not hold its workers for turns it will not use. One per
// relay; with metrics, the waits show in the relay's series.
//
// Used from the one thread that runs the executor; no lock. It must outlive its waits.
class RateLimiter {
public:
    enum class Turn { Go, Stopped };

    // `perSecond` above 0; `metrics` may be null.
    RateLimiter(asio::any_io_executor executor, double perSecond, observe::RelayMetrics* metrics = nullptr);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Returns Go at the send's turn (at once while the bucket has turns), Stopped once the
    // stop began. A wait cancelled by its caller gives its turn back and returns Stopped.
    asio::awaitable<Turn> Wait();

    void Stop();
    bool Stopping() const { return stopping_; }

private:
    asio::any_io_executor executor_;
    TokenBucket bucket_;
    observe::RelayMetrics* metrics_;
    std::list<asio::steady_timer*> waiting_;
    bool stopping_ = false;
};

}  // namespace email
