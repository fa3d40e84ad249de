#pragma once

#include <asio/awaitable.hpp>

#include "amqp/delivery.hpp"
#include "email/sender.hpp"
#include "worker/outcome.hpp"

namespace worker {

// The service's handling of one delivery: its body decoded as a request, which
// handlers::HandleEmailMessage carries out through `emailSvc`; the outcome classed by
// whose failure it is. Both references must stay valid until the awaited call returns.
asio::awaitable<Outcome> HandleDelivery(const amqp::Delivery& delivery, const email::Sender& emailSvc);

}  // namespace worker
