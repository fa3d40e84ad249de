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
    const std::string& queue = config_.RabbitMQ.QueueName;
    base::log::Print("Declaring queue: " + queue);
    if (auto consumed = co_await Consume(*link_, queue); !consumed) co_return base::Fail(consumed.error());
    base::log::Print("Successfully started consuming from queue: " + queue);

    // One road for both plans: a plan that never retries ends the workers at the loss.
    resumable_->Use(link_);
    std::shared_ptr<DeliveryChannel> msgs = resumable_;
    asio::co_spawn(pause_.get_executor(), superviseLink(), rethrowWorkerFailure);
    for (std::int64_t i = 0; i < config_.App.MaxWorkers; ++i) workers_.Spawn(msgs, i);
    base::log::Print("Started " + std::to_string(config_.App.MaxWorkers) + " email workers");
    co_return base::Status{};
}

std::string Consumer::BrokerFault() const {
    if (stopping_) return {};
    if (!plan_.Retries()) {
        // The one link there ever is, kept as it was lost until the stop.
        if (link_->Conn->IsClosed()) return "broker connection lost";
        if (link_->Deliveries && link_->Deliveries->Ended()) return "consumer cancelled by the broker";
        return {};
    }
    // Lost and not yet dropped: the supervisor has not run since the loss.
    if (resumable_->Lost()) return "broker connection lost: " + base::EscapeControls(resumable_->LossReason()) + "; reconnecting";
    if (!resumable_->Current()) return "broker connection lost: " + lossReason_ + "; reconnecting";
    return {};
}

// Waits for the loss of the current link, replaces it, and again, until the stop or the
// plan's end.
asio::awaitable<void> Consumer::superviseLink() {
    while (!stopping_) {
        if (!resumable_->Lost()) {
            co_await resumable_->WaitForChange();
            continue;
        }
        const auto first = plan_.Lost(ReconnectPlan::Clock::now());
        if (!first) {
            // Nothing follows: the workers end with the lost link's stream, silently, and the
            // link stays for the stop to close; the health endpoint tells the loss.
            resumable_->End();
            co_return;
        }
        lossReason_ = base::EscapeControls(resumable_->LossReason());
        base::log::Print("Lost connection to RabbitMQ: " + lossReason_ + "; reconnecting");
        const std::shared_ptr<BrokerLink> lost = resumable_->Drop();
        // A channel closed or a consumer cancelled leaves the connection up: end it, so the
        // broker requeues what it still holds for us. A dead one answers nothing; its close
        // fails at once.
        if (!lost->Conn->IsClosed()) {
            asio::co_spawn(pause_.get_executor(), [lost]() -> asio::awaitable<void> { (void)co_await lost->Conn->Close(); },
                           rethrowWorkerFailure);
        }
        auto next = co_await reconnect(*first);
        if (!next) {
            if (!stopping_) resumable_->End();
            co_return;
        }
        resumable_->Use(next);
        link_ = std::move(next);
        observe::Service().BrokerReconnects.Add();
        base::log::Print("Reconnected to RabbitMQ at " + link_->Address);
    }
}

asio::awaitable<std::shared_ptr<BrokerLink>> Consumer::reconnect(ReconnectPlan::Try first) {
    for (ReconnectPlan::Try next = first;;) {
        if (!co_await pauseUntil(next.At)) co_return nullptr;
        const amqp::URI& uri = addresses_[next.Address];
        auto opened = co_await OpenLink(uri, config_);
        base::Status consuming;
        if (opened) {
            consuming = co_await Consume(**opened, config_.RabbitMQ.QueueName);
        } else {
            consuming = base::Fail(opened.error());
        }
        if (stopping_) {
            if (opened) (void)co_await (*opened)->Conn->Close();
            co_return nullptr;
        }
        if (consuming) {
            plan_.Connected();
            co_return std::move(*opened);
        }
        if (opened) {
            const std::shared_ptr<BrokerLink> half = *opened;
            asio::co_spawn(pause_.get_executor(), [half]() -> asio::awaitable<void> { (void)co_await half->Conn->Close(); },
                           rethrowWorkerFailure);
        }
        // After start every failure is worth another try: a refused password may be one
        // being rotated, a queue argument one being changed.
        const auto now = ReconnectPlan::Clock::now();
        const auto after = plan_.Failed(now);
        if (!after) co_return nullptr;
        base::log::Print(RetryLine(HostPort(uri), consuming.error(), after->At - now));
        next = *after;
    }
}

asio::awaitable<bool> Consumer::pauseUntil(ReconnectPlan::Clock::time_point at) {
    if (stopping_) co_return false;
    pause_.expires_at(at);
    std::error_code cancelled;
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    co_return !stopping_;
}

asio::awaitable<void> Consumer::Stop() {
    stopping_ = true;
    pause_.cancel();
    // Idle workers wake at once; busy ones see the cleared flag after settling their
    // delivery, which the abandoned sends do at once.
    workers_.BeginStop();
    emailSvc_.Abandon();
    resumable_->Stop();
    co_await workers_.Wait();
    co_await emailSvc_.Close();
    // Both closes fail harmlessly when the broker is already gone. During a reconnection
    // there is no link of ours to close.
    const std::shared_ptr<BrokerLink> current = resumable_->Current();
    if (current) {
        (void)co_await current->Channel->Close();
        (void)co_await current->Conn->Close();
    }
    base::log::Print("RabbitMQ consumer stopped");
}

}  // namespace rabbitmq
