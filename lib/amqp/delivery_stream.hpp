#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "amqp/delivery.hpp"

namespace amqp {

// The buffer between a channel's consumer and the tasks that handle its deliveries.
//
// Any number of tasks may wait in Next() at the same time; each delivery goes to exactly
// one of them, in the order the broker sent them, first waiter first. The stream ends:
//  - when the broker cancels the consumer: the deliveries already buffered are still handed
//    out, then every Next() returns nullopt;
//  - when the channel or the connection closes or is lost: buffered deliveries are dropped
//    (the broker requeues every unacknowledged delivery once the channel is gone) and every
//    Next() returns nullopt;
//  - when Release() is called.
//
// Like the rest of this library it is touched only on the one thread that runs the
// connection's io_context; it takes no lock.
class DeliveryStream {
public:
    explicit DeliveryStream(asio::any_io_executor executor);
    DeliveryStream(const DeliveryStream&) = delete;
    DeliveryStream& operator=(const DeliveryStream&) = delete;
    ~DeliveryStream();

    // The next delivery, waiting for one if none is buffered; nullopt once the stream has
    // ended or has been released. A task that is waiting when Release() is called wakes
    // with nullopt even if a delivery arrives at the same moment.
    asio::awaitable<std::optional<Delivery>> Next();

    // Wakes every waiting task at once with nullopt; every later Next() returns nullopt and
    // buffered deliveries are no longer handed out (they stay unacknowledged).
    void Release();

    // True once the stream ended or was released.
    bool Ended() const { return ended_; }

    // Deliveries received but not yet taken.
    std::size_t Buffered() const { return buffered_.size(); }

    // True once Finish() was called, even while buffered deliveries are still handed out.
    bool Finishing() const { return finishing_; }

    // Why the consumer is gone, once Finish() was called: the broker's or the connection's
    // error text, "the broker cancelled the consumer", or empty when we closed it ourselves.
    const std::string& EndReason() const { return endReason_; }

    // Called once, as Finish() is, for a user that watches the consumer rather than its
    // deliveries (a task may be busy for long before its next Next()).
    void OnFinish(std::function<void()> handler) { onFinish_ = std::move(handler); }

    // --- Fed by the channel that consumes; not for the tasks that take deliveries. ---

    // Hands the delivery to the first waiting task, or buffers it. Ignored once ended.
    void Push(Delivery delivery);

    // The consumer is gone: with `drain`, buffered deliveries are still handed out first.
    void Finish(bool drain, std::string reason = {});

private:
    struct Waiter;

    void wakeAllWithNothing();

    asio::any_io_executor executor_;
    std::deque<Delivery> buffered_;
    std::deque<Waiter*> waiters_;  // in the frames of the tasks waiting in Next()
    bool finishing_ = false;  // no more deliveries will arrive; end when the buffer is empty
    bool ended_ = false;
    std::string endReason_;
    std::function<void()> onFinish_;
};

}  // namespace amqp
