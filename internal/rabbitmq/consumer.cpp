#include "rabbitmq/consumer.hpp"

#include <exception>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "handlers/message_handler.hpp"
#include "models/models.hpp"

namespace rabbitmq {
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

}  // namespace

asio::awaitable<base::Status> Consumer::Start() {
    const std::string& queue = config.RabbitMQ.QueueName;
    base::log::Print("Declaring queue: " + queue);

    // An empty tag lets the client name the consumer after the program and a per-process
    // sequence number, which is what the broker's operators see.
    auto consumed = co_await channel->Consume(queue, "", amqp::ConsumeOptions{.AutoAck = false});
    if (!consumed) co_return base::Fail(consumed.error());
    deliveries = *consumed;
    base::log::Print("Successfully started consuming from queue: " + queue);

    const auto executor = co_await asio::this_coro::executor;
    for (std::int64_t i = 0; i < config.App.MaxWorkers; ++i) {
        wg.Add();
        asio::co_spawn(executor, worker(deliveries, i), rethrowWorkerFailure);
    }
    base::log::Print("Started " + std::to_string(config.App.MaxWorkers) + " email workers");
    co_return base::Status{};
}

asio::awaitable<void> Consumer::worker(std::shared_ptr<amqp::DeliveryStream> msgs, std::int64_t workerID) {
    while (isRunning.load()) {
        std::optional<amqp::Delivery> delivery = co_await msgs->Next();
        // A delivery handed over in the same moment the stop began is left unacknowledged:
        // the broker requeues it when the channel closes.
        if (!delivery || !isRunning.load()) break;

        // A body over MAX_MESSAGE_BYTES was never kept; it can never succeed, so it goes for good.
        if (delivery->Oversized) {
            base::log::Print(workerLine(workerID, "Failed to parse message: " + delivery->Oversized->Text()));
            (void)co_await channel->Nack(delivery->DeliveryTag, false, false);
            continue;
        }
        models::EmailRequest emailReq;
        if (auto decoded = models::DecodeEmailRequest(delivery->Body, emailReq); !decoded) {
            base::log::Print(workerLine(workerID, "Failed to parse message: " + decoded.error().Message()));
            // Settlement failures mean the channel is gone, and the broker then requeues
            // on its own; there is nothing useful to do with them here.
            (void)co_await channel->Nack(delivery->DeliveryTag, false, false);
            continue;
        }
        if (auto handled = co_await handlers::HandleEmailMessage(emailReq, emailSvc); !handled) {
            base::log::Print(workerLine(workerID, "Failed to process email: " + handled.error().Message()));
            (void)co_await channel->Nack(delivery->DeliveryTag, false, true);
            continue;
        }
        (void)co_await channel->Ack(delivery->DeliveryTag, false);
        base::log::Print(workerLine(workerID, "Successfully sent email to " + base::EscapeControls(emailReq.To)));
    }
    wg.Done();
}

asio::awaitable<void> Consumer::Stop() {
    isRunning.store(false);
    // Idle workers wake at once; busy ones see the cleared flag after settling their delivery.
    if (deliveries) deliveries->Release();
    co_await wg.Wait();
    // Both closes fail harmlessly when the broker is already gone.
    (void)co_await channel->Close();
    (void)co_await conn->Close();
    base::log::Print("RabbitMQ consumer stopped");
}

}  // namespace rabbitmq
