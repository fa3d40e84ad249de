#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "amqp/delivery_stream.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "email/sender.hpp"
#include "rabbitmq/live_workers.hpp"

namespace rabbitmq {

// The service's one consumer of the request queue: the broker connection and its one
// channel, the shared configuration and SMTP sender, the running flag and the count of
// live workers. Built by NewConsumer, driven by Start and Stop; lives until the process ends.
class Consumer {
public:
    Consumer(const config::Config& config, std::shared_ptr<amqp::Connection> conn,
             std::shared_ptr<amqp::Channel> channel, email::Sender emailSvc, asio::any_io_executor executor)
        : config(config),
          conn(std::move(conn)),
          channel(std::move(channel)),
          emailSvc(std::move(emailSvc)),
          wg(std::move(executor)) {}

    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Registers the consumer with manual acknowledgement and starts MaxWorkers workers.
    asio::awaitable<base::Status> Start();

    // Ends the workers (waiting for the busy ones), then closes the channel and the connection.
    asio::awaitable<void> Stop();

private:
    asio::awaitable<void> worker(std::shared_ptr<amqp::DeliveryStream> msgs, std::int64_t workerID);

    const config::Config& config;
    std::shared_ptr<amqp::Connection> conn;
    std::shared_ptr<amqp::Channel> channel;
    email::Sender emailSvc;
    std::atomic<bool> isRunning{true};
    LiveWorkers wg;
    std::shared_ptr<amqp::DeliveryStream> deliveries;  // set by Start; Stop releases its waiting workers
};

// Connects to the broker of cfg.RabbitMQ.URL, opens channel 1, declares the queue durable,
// sets the prefetch count to MaxWorkers and makes the Sender. Runs on the calling coroutine's
// executor. Returns the first failing step's error unchanged, closing nothing it opened.
// Refuses, before connecting, a MaxWorkers outside 1..65535 and a queue name over 255 bytes.
asio::awaitable<base::Result<std::shared_ptr<Consumer>>> NewConsumer(const config::Config& cfg);

}  // namespace rabbitmq
