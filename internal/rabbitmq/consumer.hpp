#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/delivery_stream.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "email/sender.hpp"
#include "rabbitmq/backoff.hpp"
#include "rabbitmq/delivery_channel.hpp"
#include "rabbitmq/live_workers.hpp"
#include "rabbitmq/reconnect_plan.hpp"
#include "rabbitmq/resumable_channel.hpp"
#include "rabbitmq/retry.hpp"

namespace rabbitmq {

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

// The retry policy of cfg, when RETRY_LIMIT is set.
std::optional<RetryPolicy> retryPolicyOf(const config::Config& cfg);

// The service's one consumer of the request queue: the broker connection and its one
// channel, the shared configuration and the workers. Built by NewConsumer, driven by Start
// and Stop; lives until the process ends.
//
// With RABBITMQ_RECONNECT on, a lost connection (socket error, missed heartbeats, the
// broker closing the connection or the channel, or cancelling the consumer) is logged
// once and replaced: the addresses are tried in turn (ReconnectPlan) until one takes the
// queue's declaration, the prefetch and the consumer again, and the same workers go on
// through a ResumableChannel. Otherwise the workers end with the stream, as they always did.
class Consumer {
public:
    Consumer(const config::Config& config, std::vector<amqp::URI> addresses, ReconnectPlan plan,
             std::shared_ptr<BrokerLink> link, email::Sender emailSvc, asio::any_io_executor executor)
        : config(config),
          addresses(std::move(addresses)),
          plan(std::move(plan)),
          link(std::move(link)),
          workers(std::move(emailSvc), Backoff(SystemRandom()), executor, retryPolicyOf(config)),
          pause(executor) {}

    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Registers the consumer with manual acknowledgement and starts MaxWorkers workers.
    asio::awaitable<base::Status> Start();

    // Ends the workers (waiting for the busy ones), then closes the channel and the
    // connection. A reconnection under way ends at once: its wait is cut short, and a
    // connection it is still opening is left to end with the process.
    asio::awaitable<void> Stop();

    // What keeps the consumer from its work: "broker connection lost" once the connection
    // is closed, "consumer cancelled by the broker" once the deliveries ended without a
    // stop; with reconnection on, "broker connection lost: <why>; reconnecting" from the
    // loss until the consumer is back. Empty otherwise, and from the stop on.
    std::string BrokerFault() const;

private:
    asio::awaitable<void> superviseLink();
    // Tries the addresses until one is consuming; null when the stop came first.
    asio::awaitable<std::shared_ptr<BrokerLink>> reconnect();
    // Waits until `at`; false when the stop came first.
    asio::awaitable<bool> pauseUntil(ReconnectPlan::Clock::time_point at);

    const config::Config& config;
    std::vector<amqp::URI> addresses;
    ReconnectPlan plan;
    std::shared_ptr<BrokerLink> link;  // the first; later ones are the resumable channel's
    Workers workers;
    std::shared_ptr<ResumableChannel> resumable;  // with reconnection on
    asio::steady_timer pause;  // a reconnection's wait between tries
    std::string lossReason;  // why the last link was lost, while a reconnection is under way
    bool stopping = false;
};

// Connects to the broker of cfg.RabbitMQ.Addresses, opens channel 1, declares the queue
// durable, sets the prefetch count to MaxWorkers and makes the Sender. Runs on the calling
// coroutine's executor. Refuses, before connecting, a MaxWorkers outside 1..65535, a queue
// name over 255 bytes and a malformed address.
//
// With reconnection off it returns the first failing step's error unchanged, closing
// nothing it opened (of several addresses, each is tried once in turn, and the last one's
// error counts). With it on, a broker that cannot be reached is tried again with the
// backoff, each failure logged, until one answers or the broker refuses for good (403,
// 406: returned). A stop signal meanwhile is the entry point's to act on.
asio::awaitable<base::Result<std::shared_ptr<Consumer>>> NewConsumer(const config::Config& cfg);

}  // namespace rabbitmq
