#include "rabbitmq/broker_link.hpp"

#include <cstdio>

#include "amqp/error.hpp"
#include "base/host_port.hpp"
#include "rabbitmq/consumer.hpp"
#include "rabbitmq/retry.hpp"

namespace rabbitmq {
namespace {

constexpr int kPreconditionFailed = 406;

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

base::Result<std::vector<amqp::URI>> ParseAddresses(const config::RabbitMQConfig& cfg) {
    // A configuration made in code may set the URL alone: its addresses are read from it.
    const std::vector<std::string> addresses = cfg.Addresses.empty() ? config::SplitAddresses(cfg.URL) : cfg.Addresses;
    std::vector<amqp::URI> uris;
    const std::size_t count = addresses.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto uri = amqp::ParseURI(addresses[i]);
        if (!uri && count == 1) return base::Fail(uri.error());
        if (!uri) {
            return base::Fail(base::Wrap(
                "RABBITMQ_URL address " + std::to_string(i + 1) + " of " + std::to_string(count), uri.error()));
        }
        uris.push_back(std::move(*uri));
    }
    return uris;
}

std::string HostPort(const amqp::URI& uri) { return base::JoinHostPort(uri.Host, std::to_string(uri.Port)); }

asio::awaitable<base::Result<std::shared_ptr<BrokerLink>>> OpenLink(const amqp::URI& uri, const config::Config& cfg) {
    const amqp::ConnectionLimits limits{.MaxBodySize = cfg.RabbitMQ.MaxMessageBytes};
    auto conn = co_await amqp::Connection::Open(uri, "en_US", limits);
    if (!conn) co_return base::Fail(conn.error());

    auto channel = co_await (*conn)->OpenChannel();
    if (!channel) co_return base::Fail(channel.error());

    auto declared = co_await (*channel)->QueueDeclare(cfg.RabbitMQ.QueueName, amqp::QueueDeclareOptions{.Durable = true});
    if (!declared) co_return base::Fail(declared.error());

    const auto prefetch = static_cast<std::uint16_t>(cfg.App.MaxWorkers);
    if (auto qos = co_await (*channel)->Qos(prefetch, 0, false); !qos) co_return base::Fail(qos.error());

    // On every connection, the first and each one after a loss: a new channel starts
    // without confirm mode, and a queue may have been deleted in between.
    if (const auto retry = retryPolicyOf(cfg)) {
        if (auto prepared = co_await prepareRetries(**channel, *retry); !prepared)
            co_return base::Fail(prepared.error());
    }

    co_return std::make_shared<BrokerLink>(
        BrokerLink{.Conn = std::move(*conn), .Channel = std::move(*channel), .Deliveries = nullptr, .Address = HostPort(uri)});
}

asio::awaitable<base::Status> Consume(BrokerLink& link, const std::string& queue) {
    // An empty tag lets the client name the consumer after the program and a per-process
    // sequence number, which is what the broker's operators see.
    auto consumed = co_await link.Channel->Consume(queue, "", amqp::ConsumeOptions{.AutoAck = false});
    if (!consumed) co_return base::Fail(consumed.error());
    link.Deliveries = *consumed;
    co_return base::Status{};
}

std::string RetryLine(std::string_view address, const base::Error& error, std::chrono::steady_clock::duration wait) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(wait).count());
    std::string line = "Failed to connect to RabbitMQ at ";
    line.append(address).append(": ").append(error.Message()).append("; next try in ").append(seconds).append(" s");
    return line;
}

std::string NextAddressLine(std::string_view address, const base::Error& error) {
    std::string line = "Failed to connect to RabbitMQ at ";
    line.append(address).append(": ").append(error.Message()).append("; trying the next address");
    return line;
}

bool RefusedForGood(const base::Error& error) {
    return error.ReplyCode() == amqp::kAccessRefused || error.ReplyCode() == kPreconditionFailed;
}

}  // namespace rabbitmq
