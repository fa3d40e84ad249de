#include "worker/workers.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "config/config.hpp"
#include "observe/observe.hpp"
#include "rabbitmq/cross_thread_channel.hpp"

namespace worker {
namespace {

std::string workerLine(std::int64_t workerID, std::string_view text) {
    std::string line = "Worker ";
    line.append(std::to_string(workerID)).append(": ").append(text);
    return line;
}

// A worker that throws has met something the service cannot survive (memory exhausted);
// letting it out of the io loop ends the process loudly instead of leaving Stop waiting
// for a worker that will never finish.
void rethrowWorkerFailure(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

// A delivery's time from its arrival to its settlement, and the busy worker it occupied.
class Handling {
public:
    Handling() : start_(std::chrono::steady_clock::now()) { observe::Service().WorkersBusy.Add(1); }
    ~Handling() {
        observe::ServiceMetrics& metrics = observe::Service();
        metrics.WorkersBusy.Add(-1);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        metrics.ProcessingSeconds.Observe(took.count());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

void Workers::Spawn(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID) {
    live_.Add();
    observe::Service().Workers.Add(1);
    if (loops_ == nullptr) {
        asio::co_spawn(executor_, work(std::move(msgs), workerID), rethrowWorkerFailure);
        return;
    }
    auto reached = std::make_shared<rabbitmq::CrossThreadChannel>(std::move(msgs), executor_);
    asio::co_spawn(loops_->Next(), work(std::move(reached), workerID), rethrowWorkerFailure);
}

void Workers::BeginStop() {
    isRunning_.store(false);
    std::vector<Held> holds;
    {
        std::lock_guard guard(heldLock_);
        holds = held_;
    }
    for (const Held& held : holds) {
        // A timer is cancelled on its own loop, and only while its hold is still listed:
        // the hold's end, which unlists and destroys it, runs on that loop too.
        asio::dispatch(held.Loop, [this, timer = held.Timer] {
            std::lock_guard again(heldLock_);
            const bool listed = std::ranges::any_of(held_, [&](const Held& h) { return h.Timer == timer; });
            if (listed) timer->cancel();
        });
    }
}

asio::awaitable<void> Workers::work(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID) {
    // Exact, without a random part: the hold concerns one delivery of one worker.
    Backoff ownHold([] { return 0.0; }, requestHold_);
    while (isRunning_.load()) {
        std::optional<amqp::Delivery> delivery = co_await msgs->Next();
        // A delivery handed over in the same moment the stop began is left unacknowledged:
        // the broker requeues it when the channel closes.
        if (!delivery || !isRunning_.load()) break;
        const Handling handling;
        const Outcome outcome = co_await handle_(*delivery);
        co_await settle(*msgs, *delivery, workerID, outcome, ownHold);
    }
    observe::Service().Workers.Add(-1);
    // The count lives on home; a worker there ends at once, as with one loop.
    asio::dispatch(executor_, [this] { live_.Done(); });
}

asio::awaitable<void> Workers::settle(DeliveryChannel& msgs, const amqp::Delivery& delivery, std::int64_t workerID,
                                      const Outcome& outcome, Backoff& ownHold) {
    observe::ServiceMetrics& metrics = observe::Service();
    const Settlement settlement =
        Settle(outcome.Kind, retry_ ? &*retry_ : nullptr, rabbitmq::AttemptsSoFar(delivery.Properties));
    const std::string_view to = outcome.To ? std::string_view(*outcome.To) : std::string_view();
    const std::string error = outcome.Error ? outcome.Error->Message() : std::string();
    // With retries on, the line after the move says where the request went.
    const std::string_view named = settlement.Kind == SettlementKind::Reject    ? "rejected"
                                   : settlement.Kind == SettlementKind::Requeue ? "requeued"
                                                                                   : "";
    switch (outcome.Kind) {
        case OutcomeKind::Sent:
            ownHold.Succeeded();
            backoff_.Succeeded();
            metrics.BackoffSeconds.Set(0);
            break;
        case OutcomeKind::InvalidBody:
        case OutcomeKind::OversizedBody:
            base::log::Print(workerLine(workerID, "Failed to parse message: " + error),
                             {.Worker = workerID, .Outcome = named, .Error = error});
            metrics.CountFailureAt(observe::stage::kDecode);
            break;
        case OutcomeKind::RequestFailed:
        case OutcomeKind::ServerFailed:
            base::log::Print(workerLine(workerID, "Failed to process email: " + error),
                             {.Worker = workerID, .To = to, .Outcome = named, .Error = error});
            metrics.CountFailure(*outcome.Error);
            break;
        case OutcomeKind::Abandoned:
            base::log::Print(workerLine(workerID, "Email to " + base::ShowRequestText(to) +
                                                      " abandoned at stop; it goes back to the queue"),
                             {.Worker = workerID, .To = to, .Outcome = named, .Error = error});
            break;
    }
    switch (settlement.Hold) {
        case worker::Hold::None:
            break;
        case worker::Hold::ServerBackoff: {
            const rabbitmq::SharedBackoff::Hold hold = backoff_.Failed(Backoff::Clock::now());
            metrics.BackoffSeconds.Set(std::chrono::duration<double>(hold.Period).count());
            co_await holdUntil(hold.Until);
            break;
        }
        case worker::Hold::RequestHold:
            co_await holdUntil(ownHold.Failed(Backoff::Clock::now()));
            break;
    }
    // Settlement failures mean the channel is gone, and the broker then requeues on its
    // own; there is nothing useful to do with them here.
    switch (settlement.Kind) {
        case SettlementKind::Ack:
            (void)co_await msgs.Ack(delivery.DeliveryTag);
            metrics.Sent.Add();
            base::log::Print(workerLine(workerID, "Successfully sent email to " + base::ShowRequestText(to)),
                             {.Worker = workerID, .To = to, .Outcome = "sent"});
            break;
        case SettlementKind::Reject:
            (void)co_await msgs.Nack(delivery.DeliveryTag, false);
            metrics.Rejected.Add();
            break;
        case SettlementKind::Requeue:
            (void)co_await msgs.Nack(delivery.DeliveryTag, true);
            metrics.Requeued.Add();
            break;
        case SettlementKind::Park:
        case SettlementKind::Delay:
            co_await moveOn(msgs, delivery, workerID, outcome, settlement);
            break;
    }
}

asio::awaitable<void> Workers::holdUntil(Backoff::Clock::time_point until) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    asio::steady_timer timer(loop, until);
    {
        // Checked under the lock BeginStop lists the holds under: a hold begun as the stop
        // begins is either not begun or cancelled.
        std::lock_guard guard(heldLock_);
        if (!isRunning_.load()) co_return;
        held_.push_back(Held{&timer, loop});
    }
    std::error_code endedEarly;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, endedEarly));
    std::lock_guard guard(heldLock_);
    std::erase_if(held_, [&](const Held& held) { return held.Timer == &timer; });
}

// A copy the broker took for a later attempt counts as requeued, one parked in the failed
// queue as rejected, and a delivery whose copy was refused goes back to the queue: requeued.
asio::awaitable<void> Workers::moveOn(DeliveryChannel& msgs, const amqp::Delivery& delivery, std::int64_t workerID,
                                      const Outcome& outcome, const Settlement& settlement) {
    observe::ServiceMetrics& metrics = observe::Service();
    const std::string error = outcome.Error ? outcome.Error->Message() : std::string();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const amqp::Timestamp at{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())};
    const amqp::Properties copy = rabbitmq::RetryCopy(delivery.Properties, settlement.Attempts, error, at);
    const std::string_view recipient = outcome.To ? std::string_view(*outcome.To) : std::string_view();
    const std::string shown = base::ShowRequestText(recipient);
    if (auto published = co_await msgs.Publish(settlement.Queue, copy, delivery.Body); !published) {
        const std::string what = outcome.To ? "email for " + shown : "message";
        const std::string why = published.error().Message();
        base::log::Print(workerLine(workerID, "Could not move " + what + " to " + settlement.Queue + ": " + why +
                                                  "; it goes back to the queue"),
                         {.Worker = workerID, .To = recipient, .Outcome = "requeued", .Error = why});
        // Fails harmlessly when the channel is gone: the broker then requeues it itself.
        (void)co_await msgs.Nack(delivery.DeliveryTag, true);
        metrics.Requeued.Add();
        co_return;
    }
    (void)co_await msgs.Ack(delivery.DeliveryTag);
    const bool delayed = settlement.Kind == SettlementKind::Delay;
    const base::log::Fields fields{
        .Worker = workerID, .To = recipient, .Outcome = delayed ? "requeued" : "rejected", .Error = error};
    (delayed ? metrics.Requeued : metrics.Rejected).Add();
    if (!outcome.To) {
        base::log::Print("Moved undecodable message to " + settlement.Queue, fields);
    } else if (delayed) {
        base::log::Print("Retrying email for " + shown + " in " + config::FormatDuration(*settlement.Delay) +
                             " (attempt " + std::to_string(settlement.Attempts + 1) + " of " +
                             std::to_string(retry_->Limit()) + ")",
                         fields);
    } else if (outcome.Kind == OutcomeKind::RequestFailed) {
        base::log::Print("Moved email for " + shown + " to " + settlement.Queue + ": the request cannot succeed as it is",
                         fields);
    } else {
        base::log::Print("Giving up on email for " + shown + " after " + std::to_string(settlement.Attempts) +
                             " attempts: moved to " + settlement.Queue,
                         fields);
    }
}

}  // namespace worker
