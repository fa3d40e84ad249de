#include <limits>
#include <string>

#include <asio/this_coro.hpp>

#include "amqp/byte_writer.hpp"
#include "rabbitmq/consumer.hpp"

namespace rabbitmq {
namespace {

constexpr std::int64_t kMaxPrefetchCount = std::numeric_limits<std::uint16_t>::max();

// A worker count that is 0 (what a typo in MAX_WORKERS gives) would leave deliveries held
// by nobody, and one above 65535 does not fit the prefetch count: refuse both at start.
base::Status checkSettings(const config::Config& cfg) {
    const std::int64_t workers = cfg.App.MaxWorkers;
    if (workers < 1 || workers > kMaxPrefetchCount)
        return base::Fail("MAX_WORKERS must be between 1 and 65535, got " + std::to_string(workers));
    const std::size_t nameBytes = cfg.RabbitMQ.QueueName.size();
    if (nameBytes > amqp::kShortStringMax) {
        return base::Fail("QUEUE_NAME must be at most " + std::to_string(amqp::kShortStringMax) + " bytes, got " +
                          std::to_string(nameBytes));
    }
    if (const auto retry = retryPolicyOf(cfg); retry && retry->LongestQueueName() > amqp::kShortStringMax) {
        return base::Fail("QUEUE_NAME is too long for the names of its retry queues (at most " +
                          std::to_string(amqp::kShortStringMax) + " bytes, as in " + retry->FailedQueue() + ")");
    }
    return {};
}

// With retries on: the delay queues and the failed queue, durable, beside the request
// queue, and confirm mode on the channel, so that a copy counts as stored only once the
// broker says so.
asio::awaitable<base::Status> prepareRetries(amqp::Channel& channel, const RetryPolicy& retry) {
    for (const DelayQueue& queue : retry.DelayQueues()) {
        amqp::Table arguments = retry.DelayQueueArguments(queue);
        auto declared = co_await channel.QueueDeclare(queue.Name, amqp::QueueDeclareOptions{.Durable = true},
                                                      std::move(arguments));
        if (!declared) co_return base::Fail(declared.error());
    }
    auto failed = co_await channel.QueueDeclare(retry.FailedQueue(), amqp::QueueDeclareOptions{.Durable = true});
    if (!failed) co_return base::Fail(failed.error());
    co_return co_await channel.ConfirmSelect();
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Consumer>>> NewConsumer(const config::Config& cfg) {
    if (auto valid = checkSettings(cfg); !valid) co_return base::Fail(valid.error());

    const amqp::ConnectionLimits limits{.MaxBodySize = cfg.RabbitMQ.MaxMessageBytes};
    auto conn = co_await amqp::Connection::Open(cfg.RabbitMQ.URL, "en_US", limits);
    if (!conn) co_return base::Fail(conn.error());

    auto channel = co_await (*conn)->OpenChannel();
    if (!channel) co_return base::Fail(channel.error());

    auto declared = co_await (*channel)->QueueDeclare(cfg.RabbitMQ.QueueName, amqp::QueueDeclareOptions{.Durable = true});
    if (!declared) co_return base::Fail(declared.error());

    const auto prefetch = static_cast<std::uint16_t>(cfg.App.MaxWorkers);
    if (auto qos = co_await (*channel)->Qos(prefetch, 0, false); !qos) co_return base::Fail(qos.error());

    if (const auto retry = retryPolicyOf(cfg)) {
        if (auto prepared = co_await prepareRetries(**channel, *retry); !prepared)
            co_return base::Fail(prepared.error());
    }

    email::Sender sender = email::NewSender(cfg);
    const auto executor = co_await asio::this_coro::executor;
    co_return std::make_shared<Consumer>(cfg, std::move(*conn), std::move(*channel), std::move(sender), executor);
}

}  // namespace rabbitmq
