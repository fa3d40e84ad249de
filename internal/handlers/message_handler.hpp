#pragma once

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "email/sender.hpp"
#include "models/models.hpp"

namespace handlers {

// Carries out one decoded request: picks the template by its exact template type, renders
// the body and has `emailSvc` submit it to `To` with `Subject`. Returns only once the message
// went out or was refused; no error means it was submitted. Logs "Processing email for: %s",
// "Generated email confirmation template for %s" and "Successfully processed email for %s"
// as it gets that far. Errors: "no template type specified for email to %s. Available types:
// 'email_confirmation'", "failed to generate email template: %v", "failed to send email: %v".
// `key` names the request for its Message-ID (the delivery's message-id property and body).
// The references and the key's texts must stay valid until the awaited call returns.
asio::awaitable<base::Status> HandleEmailMessage(const models::EmailRequest& emailReq,
                                                 const email::Sender& emailSvc, email::RequestKey key);

}  // namespace handlers
