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
#include "io/loop_pool.hpp"
#include "rabbitmq/delivery_channel.hpp"
#include "rabbitmq/reconnect_plan.hpp"
#include "rabbitmq/resumable_channel.hpp"
#include "rabbitmq/retry.hpp"
#include "worker/workers.hpp"

namespace rabbitmq {

// The retry policy of cfg, when RETRY_LIMIT is set.
std::optional<RetryPolicy> retryPolicyOf(const config::Config& cfg);

// The workers' handling of a delivery: worker::HandleDelivery through `emailSvc`, which
// must outlive the workers.
worker::Handler handlerOf(const email::Sender& emailSvc);

// The service's one consumer of the request queue: the broker connection and its one
// channel, the shared configuration and the workers. Built by NewConsumer, driven by Start
// and Stop; lives until the process ends.
//
// The workers take their deliveries through a ResumableChannel, and a supervisor watches
// the connection; at a loss (socket error, missed heartbeats, the broker closing the
// connection or the channel, or cancelling the consumer) the ReconnectPlan says what
// follows. The plan that retries (RABBITMQ_RECONNECT on) has the loss logged once and the
// connection replaced: the addresses are tried in turn until one takes the queue's
// declaration, the prefetch and the consumer again, and the same workers go on. The plan
// that never retries has the workers end with the lost connection's stream, silently.
//
// The connection, the channel and every settlement live on `executor`'s loop; given the
// process's loops, the workers are spread over them (worker::Workers).
class Consumer {
public:
    Consumer(const config::Config& config, std::vector<amqp::URI> addresses, ReconnectPlan plan,
             std::shared_ptr<BrokerLink> link, email::Sender emailSvc, asio::any_io_executor executor,
             io::LoopPool* loops = nullptr)
        : config_(config),
          addresses_(std::move(addresses)),
          plan_(std::move(plan)),
          link_(std::move(link)),
          emailSvc_(std::move(emailSvc)),
          workers_(handlerOf(emailSvc_), Backoff(SystemRandom()), executor, retryPolicyOf(config),
                  worker::kRequestHoldSchedule, loops),
          resumable_(std::make_shared<ResumableChannel>(executor)),
          pause_(executor) {}

    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Registers the consumer with manual acknowledgement and starts MaxWorkers workers.
    asio::awaitable<base::Status> Start();

    // Ends the workers, then closes the channel and the connection. A send that has not yet
    // written its final dot is abandoned and its delivery requeued; one waiting for the
    // reply to its final dot is waited for, up to its time limit. A reconnection under way ends at once: its wait is cut short, and a
    // connection it is still opening is left to end with the process.
    asio::awaitable<void> Stop();

    // What keeps the consumer from its work: with the plan that never retries, "broker
    // connection lost" once the connection is closed, "consumer cancelled by the broker"
    // once the deliveries ended without a stop; with the plan that retries, "broker
    // connection lost: <why>; reconnecting" from the loss until the consumer is back.
    // Empty otherwise, and from the stop on.
    std::string BrokerFault() const;

    // Every SMTP relay is down (email::Sender::RelaysDown).
    bool RelaysDown() const { return emailSvc_.RelaysDown(); }

private:
    asio::awaitable<void> superviseLink();
    // Tries the addresses from `first` on until one is consuming; null when the stop came
    // first or the plan ended.
    asio::awaitable<std::shared_ptr<BrokerLink>> reconnect(ReconnectPlan::Try first);
    // Waits until `at`; false when the stop came first.
    asio::awaitable<bool> pauseUntil(ReconnectPlan::Clock::time_point at);

    const config::Config& config_;
    std::vector<amqp::URI> addresses_;
    ReconnectPlan plan_;
    std::shared_ptr<BrokerLink> link_;  // the current one, or the last lost one
    email::Sender emailSvc_;
    worker::Workers workers_;
    std::shared_ptr<ResumableChannel> resumable_;  // the workers' channel
    asio::steady_timer pause_;  // a reconnection's wait between tries
    std::string lossReason_;  // why the last link was lost, while a reconnection is under way
    bool stopping_ = false;
};

// Connects to the broker of cfg.RabbitMQ.Addresses, opens channel 1, declares the queue
// durable, sets the prefetch count to MaxWorkers and makes the Sender. Runs on the calling
// coroutine's executor. Refuses, before connecting, a MaxWorkers outside 1..65535, a queue
// name over 255 bytes and a malformed address.
//
// The addresses are tried as the ReconnectPlan of RABBITMQ_RECONNECT says, each failure
// logged. With reconnection off each is tried once in turn, and the last one's failing
// step's error is returned unchanged, closing nothing it opened. With it on, a broker that
// cannot be reached is tried again with the backoff until one answers or the broker
// refuses for good (403, 406: returned). A stop signal meanwhile is the entry point's to
// act on. The Sender signs with `signer` when there is one.
//
// With `loops`, the calling coroutine must run on their home loop: the workers and the
// Sender's connections are spread over them, which must outlive the consumer.
asio::awaitable<base::Result<std::shared_ptr<Consumer>>> NewConsumer(const config::Config& cfg,
                                                                     std::optional<dkim::Signer> signer = std::nullopt,
                                                                     io::LoopPool* loops = nullptr);

}  // namespace rabbitmq
