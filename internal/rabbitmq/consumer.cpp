#include "rabbitmq/consumer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "observe/observe.hpp"
#include "worker/handle_delivery.hpp"

namespace rabbitmq {
namespace {

// A worker that throws has met something the service cannot survive (memory exhausted);
// letting it out of the io loop ends the process loudly instead of leaving Stop waiting
// for a worker that will never finish.
void rethrowWorkerFailure(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::optional<RetryPolicy> retryPolicyOf(const config::Config& cfg) {
    if (cfg.Retry.Limit == 0) return std::nullopt;
    return RetryPolicy(cfg.RabbitMQ.QueueName, cfg.Retry.Limit, cfg.Retry.Delays);
}

worker::Handler handlerOf(const email::Sender& emailSvc) {
    return [&emailSvc](const amqp::Delivery& delivery) { return worker::HandleDelivery(delivery, emailSvc); };
}

asio::awaitable<base::Status> Consumer::Start() {
    const std::string& queue = config.RabbitMQ.QueueName;
    base::log::Print("Declaring queue: " + queue);
    if (auto consumed = co_await Consume(*link, queue); !consumed) co_return base::Fail(consumed.error());
    base::log::Print("Successfully started consuming from queue: " + queue);

    // One road for both plans: a plan that never retries ends the workers at the loss.
    resumable->Use(link);
    std::shared_ptr<DeliveryChannel> msgs = resumable;
    asio::co_spawn(pause.get_executor(), superviseLink(), rethrowWorkerFailure);
    for (std::int64_t i = 0; i < config.App.MaxWorkers; ++i) workers.Spawn(msgs, i);
    base::log::Print("Started " + std::to_string(config.App.MaxWorkers) + " email workers");
    co_return base::Status{};
}

std::string Consumer::BrokerFault() const {
    if (stopping) return {};
    if (!plan.Retries()) {
        // The one link there ever is, kept as it was lost until the stop.
        if (link->Conn->IsClosed()) return "broker connection lost";
        if (link->Deliveries && link->Deliveries->Ended()) return "consumer cancelled by the broker";
        return {};
    }
    // Lost and not yet dropped: the supervisor has not run since the loss.
    if (resumable->Lost()) return "broker connection lost: " + base::EscapeControls(resumable->LossReason()) + "; reconnecting";
    if (!resumable->Current()) return "broker connection lost: " + lossReason + "; reconnecting";
    return {};
}

// Waits for the loss of the current link, replaces it, and again, until the stop or the
// plan's end.
asio::awaitable<void> Consumer::superviseLink() {
    while (!stopping) {
        if (!resumable->Lost()) {
            co_await resumable->WaitForChange();
            continue;
        }
        const auto first = plan.Lost(ReconnectPlan::Clock::now());
        if (!first) {
            // Nothing follows: the workers end with the lost link's stream, silently, and the
            // link stays for the stop to close; the health endpoint tells the loss.
            resumable->End();
            co_return;
        }
        lossReason = base::EscapeControls(resumable->LossReason());
        base::log::Print("Lost connection to RabbitMQ: " + lossReason + "; reconnecting");
        const std::shared_ptr<BrokerLink> lost = resumable->Drop();
        // A channel closed or a consumer cancelled leaves the connection up: end it, so the
        // broker requeues what it still holds for us. A dead one answers nothing; its close
        // fails at once.
        if (!lost->Conn->IsClosed()) {
            asio::co_spawn(pause.get_executor(), [lost]() -> asio::awaitable<void> { (void)co_await lost->Conn->Close(); },
                           rethrowWorkerFailure);
        }
        auto next = co_await reconnect(*first);
        if (!next) {
            if (!stopping) resumable->End();
            co_return;
        }
        resumable->Use(next);
        link = std::move(next);
        observe::Service().BrokerReconnects.Add();
        base::log::Print("Reconnected to RabbitMQ at " + link->Address);
    }
}

asio::awaitable<std::shared_ptr<BrokerLink>> Consumer::reconnect(ReconnectPlan::Try first) {
    for (ReconnectPlan::Try next = first;;) {
        if (!co_await pauseUntil(next.At)) co_return nullptr;
        const amqp::URI& uri = addresses[next.Address];
        auto opened = co_await OpenLink(uri, config);
        base::Status consuming;
        if (opened) {
            consuming = co_await Consume(**opened, config.RabbitMQ.QueueName);
        } else {
            consuming = base::Fail(opened.error());
        }
        if (stopping) {
            if (opened) (void)co_await (*opened)->Conn->Close();
            co_return nullptr;
        }
        if (consuming) {
            plan.Connected();
            co_return std::move(*opened);
        }
        if (opened) {
            const std::shared_ptr<BrokerLink> half = *opened;
            asio::co_spawn(pause.get_executor(), [half]() -> asio::awaitable<void> { (void)co_await half->Conn->Close(); },
                           rethrowWorkerFailure);
        }
        // After start every failure is worth another try: a refused password may be one
        // being rotated, a queue argument one being changed.
        const auto now = ReconnectPlan::Clock::now();
        const auto after = plan.Failed(now);
        if (!after) co_return nullptr;
        base::log::Print(RetryLine(HostPort(uri), consuming.error(), after->At - now));
        next = *after;
    }
}

asio::awaitable<bool> Consumer::pauseUntil(ReconnectPlan::Clock::time_point at) {
    if (stopping) co_return false;
    pause.expires_at(at);
    std::error_code cancelled;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    co_return !stopping;
}

asio::awaitable<void> Consumer::Stop() {
    stopping = true;
    pause.cancel();
    // Idle workers wake at once; busy ones see the cleared flag after settling their
    // delivery, which the abandoned sends do at once.
    workers.BeginStop();
    emailSvc.Abandon();
    resumable->Stop();
    co_await workers.Wait();
    co_await emailSvc.Close();
    // Both closes fail harmlessly when the broker is already gone. During a reconnection
    // there is no link of ours to close.
    const std::shared_ptr<BrokerLink> current = resumable->Current();
    if (current) {
        (void)co_await current->Channel->Close();
        (void)co_await current->Conn->Close();
    }
    base::log::Print("RabbitMQ consumer stopped");
}

}  // namespace rabbitmq
