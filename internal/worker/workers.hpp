#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "amqp/delivery.hpp"
#include "io/loop_pool.hpp"
#include "rabbitmq/backoff.hpp"
#include "rabbitmq/delivery_channel.hpp"
#include "rabbitmq/live_workers.hpp"
#include "rabbitmq/retry.hpp"
#include "rabbitmq/shared_backoff.hpp"
#include "worker/outcome.hpp"
#include "worker/settlement.hpp"

namespace worker {

using rabbitmq::Backoff;
using rabbitmq::DeliveryChannel;
using rabbitmq::LiveWorkers;
using rabbitmq::RetryPolicy;

// A worker's hold after a failure of the request's own: 1 s, doubling with each such
// failure in a row of that worker, at most 30 s; a success of the worker starts it over.
inline constexpr Backoff::Schedule kRequestHoldSchedule{.First = std::chrono::seconds(1),
                                                        .Cap = std::chrono::seconds(30)};

// What a worker does with each delivery it takes (HandleDelivery for the service).
using Handler = std::function<asio::awaitable<Outcome>(const amqp::Delivery&)>;

// The workers of a consumer and what they share: the handling of a delivery, the running
// flag, the count of live workers and the backoff after the SMTP server's failures. They
// reach the broker only through a DeliveryChannel, which lives on `executor`'s loop, the
// home loop; every call here must come from that loop's thread.
//
// Given the process's loops, each worker runs on the next of them (io::LoopPool::Next)
// and reaches the channel through a CrossThreadChannel: its calls run on home, their
// results come back to its loop. The running flag is atomic, the backoff a SharedBackoff,
// the list of holds under a lock of its own; a worker's end is posted to home, which
// keeps the count. Without loops every worker runs on `executor`, as one loop did.
//
// Each worker settles every delivery it takes as Settle says for its outcome: nothing is
// tried again sooner than a hold. After the server's failures the whole process waits
// out the shared backoff; after a request's own failure that worker alone holds the
// delivery (kRequestHoldSchedule) while the others go on. A sent one is acknowledged
// before its success line. A delivery taken as the stop begins is left unsettled, for
// the broker to requeue when the channel closes; a hold under way at the stop ends at once.
//
// With a RetryPolicy (RETRY_LIMIT set), a copy goes to a delay queue or the failed queue,
// and the delivery is acknowledged only once the broker confirmed the copy; when it did
// not, the delivery goes back to the queue (or, the channel being gone, the broker
// requeues it): a duplicate at worst, never a loss.
class Workers {
public:
    Workers(Handler handle, Backoff backoff, asio::any_io_executor executor,
            std::optional<RetryPolicy> retry = std::nullopt, Backoff::Schedule requestHold = kRequestHoldSchedule,
            io::LoopPool* loops = nullptr)
        : handle_(std::move(handle)),
          backoff_(std::move(backoff)),
          retry_(std::move(retry)),
          requestHold_(requestHold),
          executor_(executor),
          loops_(loops),
          live_(executor) {}

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts worker `workerID` as a task of its own on the executor; it takes deliveries from `msgs` until the stream ends or the stop begins.
    void Spawn(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID);

    // The stop begins: no worker takes another delivery, and a worker that holds a failed
    // request back settles it at once.
    void BeginStop();

    // Returns once every worker has ended.
    asio::awaitable<void> Wait() { return live_.Wait(); }

    // Workers that hold a failed request back at the moment.
    std::size_t Holding() const {
        std::lock_guard guard(heldLock_);
        return held_.size();
    }

private:
    asio::awaitable<void> work(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID);
    asio::awaitable<void> settle(DeliveryChannel& msgs, const amqp::Delivery& delivery, std::int64_t workerID,
                                 const Outcome& outcome, Backoff& ownHold);
    asio::awaitable<void> holdUntil(Backoff::Clock::time_point until);
    // With retries on: the copy of a failed delivery to its next queue, then the settlement.
    asio::awaitable<void> moveOn(DeliveryChannel& msgs, const amqp::Delivery& delivery, std::int64_t workerID,
                                 const Outcome& outcome, const Settlement& settlement);

    // A worker's hold: its timer and the loop it waits on, where alone it may be cancelled.
    struct Held {
        asio::steady_timer* Timer;
        asio::any_io_executor Loop;
    };

    Handler handle_;
    rabbitmq::SharedBackoff backoff_;
    std::optional<RetryPolicy> retry_;
    Backoff::Schedule requestHold_;
    asio::any_io_executor executor_;  // home: the channel's loop, where the count is kept
    io::LoopPool* loops_;  // null: every worker on executor_
    std::atomic<bool> isRunning_{true};
    LiveWorkers live_;
    mutable std::mutex heldLock_;
    std::vector<Held> held_;  // the workers holding a delivery
};

}  // namespace worker
