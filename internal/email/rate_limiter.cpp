#include "email/rate_limiter.hpp"

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace email {

RateLimiter::RateLimiter(asio::any_io_executor executor, double perSecond, observe::RelayMetrics* metrics)
    : executor_(std::move(executor)), bucket_(perSecond, TokenBucket::Clock::now()), metrics_(metrics) {}

asio::awaitable<RateLimiter::Turn> RateLimiter::Wait() {
    if (stopping_) co_return Turn::Stopped;
    const auto asked = TokenBucket::Clock::now();
    const auto turn = bucket_.Take(asked);
    if (turn <= asked) co_return Turn::Go;

    asio::steady_timer timer(executor_, turn);
    // Listed while it waits, and off the list however the wait ends: a task destroyed while
    // it waits (with its io_context) takes its entry with it.
    struct Listed {
        RateLimiter& limiter;
        std::list<asio::steady_timer*>::iterator entry;
        ~Listed() {
            limiter.waiting_.erase(entry);
            if (limiter.metrics_ != nullptr) limiter.metrics_->RateWaiting.Add(-1);
        }
    } listed{*this, waiting_.insert(waiting_.end(), &timer)};
    if (metrics_ != nullptr) metrics_->RateWaiting.Add(1);

    std::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (metrics_ != nullptr) {
        metrics_->RateWaits.Add();
        metrics_->RateWaitSeconds.Add(std::chrono::duration<double>(TokenBucket::Clock::now() - asked).count());
    }
    if (stopping_ || cancelled) {
        bucket_.GiveBack();
        co_return Turn::Stopped;
    }
    co_return Turn::Go;
}

void RateLimiter::Stop() {
    stopping_ = true;
    for (asio::steady_timer* timer : waiting_) timer->cancel();
}

}  // namespace email
