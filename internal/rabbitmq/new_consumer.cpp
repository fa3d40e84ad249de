#include <limits>
#include <string>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "amqp/byte_writer.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "rabbitmq/consumer.hpp"

namespace rabbitmq {
namespace {

constexpr std::int64_t kMaxPrefetchCount = std::numeric_limits<std::uint16_t>::max();

// A worker count that is 0 (what a typo in MAX_WORKERS gives) would leave deliveries held
// by nobody, and one above 65535 does not fit the prefetch count: refuse both at start.
base::Status checkSettings(const config::Config& cfg) {
    const std::int64_t workers = cfg.App.MaxWorkers;
    if (workers < 1 || workers > kMaxPrefetchCount) {
        // A typo reads as 0: the text given says what went wrong, the number alone does not.
        const std::string& given = cfg.App.MaxWorkersText;
        return base::Fail("MAX_WORKERS must be between 1 and 65535, got " +
                          (given.empty() ? std::to_string(workers) : base::Quote(given)));
    }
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

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Consumer>>> NewConsumer(const config::Config& cfg,
                                                                     std::optional<dkim::Signer> signer,
                                                                     io::LoopPool* loops) {
    if (auto valid = checkSettings(cfg); !valid) co_return base::Fail(valid.error());
    auto uris = ParseAddresses(cfg.RabbitMQ);
    if (!uris) co_return base::Fail(uris.error());
    const auto executor = co_await asio::this_coro::executor;
    ReconnectPlan plan = cfg.RabbitMQ.Reconnect ? ReconnectPlan(uris->size(), Backoff(SystemRandom(), kReconnectSchedule))
                                                : ReconnectPlan::Once(uris->size());

    // Containers start in any order: with reconnection on, a broker not up yet is waited
    // for. A refusal by the broker itself is not something time mends.
    base::Result<std::shared_ptr<BrokerLink>> link = base::Fail("no broker address");
    asio::steady_timer pause(executor);
    for (auto next = plan.First(ReconnectPlan::Clock::now());;) {
        if (next.At > ReconnectPlan::Clock::now()) {
            pause.expires_at(next.At);
            std::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        link = co_await OpenLink((*uris)[next.Address], cfg);
        if (link) break;
        const auto now = ReconnectPlan::Clock::now();
        const std::string failed = HostPort((*uris)[next.Address]);
        const auto cause = RefusedForGood(link.error()) ? ReconnectPlan::Cause::ForGood : ReconnectPlan::Cause::Passing;
        const auto after = plan.Failed(now, cause);
        // The last address's error, or the refusal, is the caller's.
        if (!after) co_return base::Fail(link.error());
        base::log::Print(plan.Retries() ? RetryLine(failed, link.error(), after->At - now)
                                        : NextAddressLine(failed, link.error()));
        next = *after;
    }
    plan.Connected();
    // Which of the addresses took us, for an operator following a failover.
    if (plan.Retries()) base::log::Print("Connected to RabbitMQ at " + (*link)->Address);

    email::Sender sender = email::NewSender(cfg, std::move(signer), loops);
    co_return std::make_shared<Consumer>(cfg, std::move(*uris), std::move(plan), std::move(*link), std::move(sender),
                                         executor, loops);
}

}  // namespace rabbitmq
