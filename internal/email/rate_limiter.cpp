#include "email/rate_limiter.hpp"

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "smtp/stop_signal.hpp"

namespace email {

RateLimiter::RateLimiter(double perSecond, observe::RelayMetrics* metrics)
    : bucket_(perSecond, TokenBucket::Clock::now()), metrics_(metrics) {}

TokenBucket::Clock::time_point RateLimiter::take(TokenBucket::Clock::time_point now) {
    std::lock_guard guard(lock_);
    return bucket_.Take(now);
}

void RateLimiter::giveBack() {
    std::lock_guard guard(lock_);
    bucket_.GiveBack();
}

asio::awaitable<RateLimiter::Turn> RateLimiter::Wait(smtp::StopSignal* stop) {
    if (Stopping() || (stop != nullptr && stop->Triggered())) co_return Turn::Stopped;
    const auto asked = TokenBucket::Clock::now();
    const auto turn = take(asked);
    if (turn <= asked) co_return Turn::Go;

    // The timer, its wake-up and the signal all belong to the loop this task runs on: the
    // stop reaches them by a trigger on this loop, never from another thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, turn);
    bool woken = false;
    const smtp::StopSignal::Registration registration(stop, [&timer, &woken] {
        woken = true;
        timer.cancel();
    });

    // A stop marked between the check above and the registration: this loop's signal
    // comes later (the caller triggers it after marking), but there is no need to wait for
    // it. The send did not wait, and is not counted as one that did.
    if (woken || Stopping()) {
        giveBack();
        co_return Turn::Stopped;
    }
    // Counted while it waits, however the wait ends: a task destroyed while it waits (with
    // its io_context) takes its count with it.
    struct Counted {
        observe::RelayMetrics* metrics;
        explicit Counted(observe::RelayMetrics* m) : metrics(m) {
            if (metrics != nullptr) metrics->RateWaiting.Add(1);
        }
        ~Counted() {
            if (metrics != nullptr) metrics->RateWaiting.Add(-1);
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    } counted(metrics_);
    std::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (metrics_ != nullptr) {
        metrics_->RateWaits.Add();
        metrics_->RateWaitSeconds.Add(std::chrono::duration<double>(TokenBucket::Clock::now() - asked).count());
    }
    if (woken || cancelled || Stopping()) {
        giveBack();
        co_return Turn::Stopped;
    }
    co_return Turn::Go;
}

}  // namespace email
