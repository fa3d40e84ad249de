#include "worker/handle_delivery.hpp"

#include "handlers/message_handler.hpp"
#include "models/models.hpp"

namespace worker {

asio::awaitable<Outcome> HandleDelivery(const amqp::Delivery& delivery, const email::Sender& emailSvc) {
    if (delivery.Oversized) co_return Outcome::Invalid(base::Error(delivery.Oversized->Text()), true);
    models::EmailRequest emailReq;
    if (auto decoded = models::DecodeEmailRequest(delivery.Body, emailReq); !decoded) {
        co_return Outcome::Invalid(decoded.error(), false);
    }
    // The message-id property, when set, else the body: the same Message-ID on every attempt.
    const base::Status handled =
        co_await handlers::HandleEmailMessage(emailReq, emailSvc, {delivery.Properties.MessageId, delivery.Body});
    co_return Outcome::Of(handled, std::move(emailReq.To));
}

}  // namespace worker
