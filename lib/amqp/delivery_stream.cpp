#include "amqp/delivery_stream.hpp"

#include <chrono>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace amqp {

// One task waiting in Next(): its timer never expires and is cancelled to wake it, with
// the delivery, if any, already in its slot. Handing the delivery to one named waiter is
// what makes every delivery go to exactly one task.
struct DeliveryStream::Waiter {
    explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake;
    std::optional<Delivery> slot;
};

DeliveryStream::DeliveryStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

DeliveryStream::~DeliveryStream() = default;

asio::awaitable<std::optional<Delivery>> DeliveryStream::Next() {
    if (ended_) co_return std::nullopt;
    if (!buffered_.empty()) {
        Delivery next = std::move(buffered_.front());
        buffered_.pop_front();
        if (finishing_ && buffered_.empty()) ended_ = true;
        co_return next;
    }
    auto waiter = std::make_shared<Waiter>(executor_);
    waiter->wake.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    std::error_code woken;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    co_return std::move(waiter->slot);
}

void DeliveryStream::Push(Delivery delivery) {
    if (ended_ || finishing_) return;
    if (waiters_.empty()) {
        buffered_.push_back(std::move(delivery));
        return;
    }
    const std::shared_ptr<Waiter> first = std::move(waiters_.front());
    waiters_.pop_front();
    first->slot = std::move(delivery);
    first->wake.cancel();
}

void DeliveryStream::Finish(bool drain) {
    if (ended_) return;
    if (!drain) buffered_.clear();
    finishing_ = true;
    if (buffered_.empty()) {
        ended_ = true;
        wakeAllWithNothing();
    }
}

void DeliveryStream::Release() {
    ended_ = true;
    buffered_.clear();
    wakeAllWithNothing();
}

void DeliveryStream::wakeAllWithNothing() {
    for (const std::shared_ptr<Waiter>& waiter : waiters_) waiter->wake.cancel();
    waiters_.clear();
}

}  // namespace amqp
