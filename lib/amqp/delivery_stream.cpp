#include "amqp/delivery_stream.hpp"

#include <utility>

#include "io/wake_event.hpp"

namespace amqp {

// One task waiting in Next(), woken with the delivery, if any, already in its slot. Handing
// the delivery to one named waiter is what makes every delivery go to exactly one task.
// It lives in the waiting task's frame, which stays until it is woken (or the io_context
// goes), so the stream holds it by address and no waiter is allocated per wait.
struct DeliveryStream::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : Wake(executor) {}
    io::WakeEvent Wake;
    std::optional<Delivery> Slot;
    bool Woken = false;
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
    Waiter waiter(executor_);
    waiters_.push_back(&waiter);
    while (!waiter.Woken) co_await waiter.Wake.Wait();
    co_return std::move(waiter.Slot);
}

void DeliveryStream::Push(Delivery delivery) {
    if (ended_ || finishing_) return;
    if (waiters_.empty()) {
        buffered_.push_back(std::move(delivery));
        return;
    }
    Waiter* const first = waiters_.front();
    waiters_.pop_front();
    first->Slot = std::move(delivery);
    first->Woken = true;
    first->Wake.WakeAll();
}

void DeliveryStream::Finish(bool drain, std::string reason) {
    if (ended_) return;
    if (!drain) buffered_.clear();
    const bool first = !finishing_;
    finishing_ = true;
    if (first) endReason_ = std::move(reason);
    if (buffered_.empty()) {
        ended_ = true;
        wakeAllWithNothing();
    }
    if (auto handler = std::exchange(onFinish_, nullptr)) handler();
}

void DeliveryStream::Release() {
    ended_ = true;
    buffered_.clear();
    wakeAllWithNothing();
}

void DeliveryStream::wakeAllWithNothing() {
    for (Waiter* waiter : waiters_) {
        waiter->Woken = true;
        waiter->Wake.WakeAll();
    }
    waiters_.clear();
}

}  // namespace amqp
