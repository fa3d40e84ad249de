#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "amqp/delivery.hpp"
#include "email/sender.hpp"
#include "rabbitmq/backoff.hpp"
#include "rabbitmq/delivery_channel.hpp"
#include "rabbitmq/live_workers.hpp"
#include "rabbitmq/retry.hpp"

namespace worker {

using rabbitmq::Backoff;
using rabbitmq::DeliveryChannel;
using rabbitmq::LiveWorkers;
using rabbitmq::RetryPolicy;
using rabbitmq::NextStep;

// The workers of a consumer and what they share: the SMTP sender, the running flag, the
// count of live workers and the backoff after the SMTP server's failures. They reach the
// broker only through a DeliveryChannel. Every call must come from the one io thread.
//
// Each worker settles every delivery it takes: an undecodable body is rejected for good;
// a request whose handling failed goes back to the queue, after the backoff when the
// SMTP server was at fault (smtp::ServerAtFault), at once otherwise; a sent one is
// acknowledged before its success line. A delivery taken as the stop begins is left
// unsettled, for the broker to requeue when the channel closes.
//
// With a RetryPolicy (RETRY_LIMIT set), a failed request is not requeued: a copy goes to
// the delay queue of its attempt, or after the last attempt to the failed queue, and an
// undecodable body goes to the failed queue too. The delivery is acknowledged only once
// the broker confirmed the copy; when it did not, the delivery goes back to the queue as
// before (or, the channel being gone, the broker requeues it): a duplicate at worst,
// never a loss.
class Workers {
public:
    Workers(email::Sender emailSvc, Backoff backoff, asio::any_io_executor executor,
            std::optional<RetryPolicy> retry = std::nullopt)
        : emailSvc(std::move(emailSvc)),
          backoff(std::move(backoff)),
          retry(std::move(retry)),
          executor(executor),
          wg(executor) {}

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts worker `workerID` as a task of its own on the executor; it takes deliveries from `msgs` until the stream ends or the stop begins.
    void Spawn(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID);

    // The stop begins: no worker takes another delivery, and a worker that holds a failed
    // request back settles it at once.
    void BeginStop();

    // Returns once every worker has ended.
    asio::awaitable<void> Wait() { return wg.Wait(); }

    // Closes the SMTP connections kept between messages (SMTP_KEEPALIVE); after Wait.
    asio::awaitable<void> CloseConnections() { return emailSvc.Close(); }

    // Workers that hold a failed request back at the moment.
    std::size_t Holding() const { return held.size(); }

private:
    asio::awaitable<void> worker(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID);
    asio::awaitable<void> holdBack();
    // With retries on: the copy of a failed delivery to its next queue, then the settlement.
    asio::awaitable<void> moveOn(DeliveryChannel& msgs, const amqp::Delivery& delivery, std::int64_t workerID,
                                 const std::optional<std::string>& to, const std::string& error);

    email::Sender emailSvc;
    Backoff backoff;
    std::optional<RetryPolicy> retry;
    asio::any_io_executor executor;
    std::atomic<bool> isRunning{true};
    LiveWorkers wg;
    std::vector<asio::steady_timer*> held;  // the timers of the workers in holdBack
};

}  // namespace worker
