#include "worker/workers.hpp"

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
#include "config/config.hpp"
#include "handlers/message_handler.hpp"
#include "models/models.hpp"
#include "observe/observe.hpp"
#include "smtp/failure.hpp"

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
    wg.Add();
    observe::Service().Workers.Add(1);
    asio::co_spawn(executor, worker(std::move(msgs), workerID), rethrowWorkerFailure);
}

void Workers::BeginStop() {
    isRunning.store(false);
    for (asio::steady_timer* timer : held) timer->cancel();
}

asio::awaitable<void> Workers::worker(std::shared_ptr<DeliveryChannel> msgs, std::int64_t workerID) {
    observe::ServiceMetrics& metrics = observe::Service();
    while (isRunning.load()) {
        std::optional<amqp::Delivery> delivery = co_await msgs->Next();
        // A delivery handed over in the same moment the stop began is left unacknowledged:
        // the broker requeues it when the channel closes.
        if (!delivery || !isRunning.load()) break;
        const Handling handling;

        // A body over MAX_MESSAGE_BYTES was never kept; it can never succeed, so it goes for good.
        if (delivery->Oversized) {
            const std::string error = delivery->Oversized->Text();
            base::log::Print(workerLine(workerID, "Failed to parse message: " + error),
                             {.Worker = workerID, .Outcome = "rejected", .Error = error});
            (void)co_await msgs->Nack(delivery->DeliveryTag, false);
            metrics.CountFailureAt(observe::stage::kDecode);
            metrics.Rejected.Add();
            continue;
        }
        models::EmailRequest emailReq;
        if (auto decoded = models::DecodeEmailRequest(delivery->Body, emailReq); !decoded) {
            const std::string error = decoded.error().Message();
            // With retries on, the line after the move says where the request went.
            base::log::Print(workerLine(workerID, "Failed to parse message: " + error),
                             {.Worker = workerID, .Outcome = retry ? "" : "rejected", .Error = error});
            metrics.CountFailureAt(observe::stage::kDecode);
            if (retry) {
                co_await moveOn(*msgs, *delivery, workerID, std::nullopt, error);
                continue;
            }
            // Settlement failures mean the channel is gone, and the broker then requeues
            // on its own; there is nothing useful to do with them here.
            (void)co_await msgs->Nack(delivery->DeliveryTag, false);
            metrics.Rejected.Add();
            continue;
        }
        if (auto handled = co_await handlers::HandleEmailMessage(emailReq, emailSvc); !handled) {
            const std::string error = handled.error().Message();
            base::log::Print(workerLine(workerID, "Failed to process email: " + error),
                             {.Worker = workerID, .To = emailReq.To, .Outcome = retry ? "" : "requeued", .Error = error});
            metrics.CountFailure(handled.error());
            // Requeued at once, a request the server failed would be tried again within
            // milliseconds, by every worker, for as long as the outage lasts.
            if (smtp::ServerAtFault(handled.error())) co_await holdBack();
            if (retry) {
                co_await moveOn(*msgs, *delivery, workerID, emailReq.To, error);
                continue;
            }
            (void)co_await msgs->Nack(delivery->DeliveryTag, true);
            metrics.Requeued.Add();
            continue;
        }
        backoff.Succeeded();
        metrics.BackoffSeconds.Set(0);
        (void)co_await msgs->Ack(delivery->DeliveryTag);
        metrics.Sent.Add();
        base::log::Print(workerLine(workerID, "Successfully sent email to " + base::EscapeControls(emailReq.To)),
                         {.Worker = workerID, .To = emailReq.To, .Outcome = "sent"});
    }
    metrics.Workers.Add(-1);
    wg.Done();
}

asio::awaitable<void> Workers::holdBack() {
    const Backoff::Clock::time_point until = backoff.Failed(Backoff::Clock::now());
    observe::Service().BackoffSeconds.Set(std::chrono::duration<double>(backoff.Period()).count());
    if (!isRunning.load()) co_return;
    asio::steady_timer timer(executor, until);
    held.push_back(&timer);
    std::error_code endedEarly;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, endedEarly));
    std::erase(held, &timer);
}

// `to` is nothing for a body that did not decode: it has no recipient, and goes to the
// failed queue after its one attempt, since no later attempt can decode it either. A copy
// the broker took for a later attempt counts as requeued, one parked in the failed queue
// as rejected, and a delivery whose copy was refused goes back to the queue: requeued.
asio::awaitable<void> Workers::moveOn(DeliveryChannel& msgs, const amqp::Delivery& delivery, std::int64_t workerID,
                                      const std::optional<std::string>& to, const std::string& error) {
    observe::ServiceMetrics& metrics = observe::Service();
    const std::int64_t attempts = to ? rabbitmq::AttemptsSoFar(delivery.Properties) + 1 : 1;
    const NextStep next = to ? retry->AfterFailedAttempt(attempts) : NextStep{retry->FailedQueue(), std::nullopt};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const amqp::Timestamp at{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())};
    const amqp::Properties copy = rabbitmq::RetryCopy(delivery.Properties, attempts, error, at);
    const std::string_view recipient = to ? std::string_view(*to) : std::string_view();
    const std::string shown = base::EscapeControls(recipient);
    if (auto published = co_await msgs.Publish(next.Queue, copy, delivery.Body); !published) {
        const std::string what = to ? "email for " + shown : "message";
        const std::string why = published.error().Message();
        base::log::Print(workerLine(workerID, "Could not move " + what + " to " + next.Queue + ": " + why +
                                                  "; it goes back to the queue"),
                         {.Worker = workerID, .To = recipient, .Outcome = "requeued", .Error = why});
        // Fails harmlessly when the channel is gone: the broker then requeues it itself.
        (void)co_await msgs.Nack(delivery.DeliveryTag, true);
        metrics.Requeued.Add();
        co_return;
    }
    (void)co_await msgs.Ack(delivery.DeliveryTag);
    const base::log::Fields fields{
        .Worker = workerID, .To = recipient, .Outcome = next.Delay ? "requeued" : "rejected", .Error = error};
    (next.Delay ? metrics.Requeued : metrics.Rejected).Add();
    if (!to) {
        base::log::Print("Moved undecodable message to " + next.Queue, fields);
    } else if (next.Delay) {
        base::log::Print("Retrying email for " + shown + " in " + config::FormatDuration(*next.Delay) + " (attempt " +
                             std::to_string(attempts + 1) + " of " + std::to_string(retry->Limit()) + ")",
                         fields);
    } else {
        base::log::Print("Giving up on email for " + shown + " after " + std::to_string(attempts) +
                             " attempts: moved to " + next.Queue,
                         fields);
    }
}

}  // namespace worker
