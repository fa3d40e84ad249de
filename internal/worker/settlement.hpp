#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "rabbitmq/retry.hpp"
#include "worker/outcome.hpp"

namespace worker {

// What the worker waits for before it settles a delivery.
enum class Hold {
    None,
    ServerBackoff,  // the shared backoff after the server's failures (rabbitmq::Backoff)
    RequestHold,    // the worker's own hold after a request's own failure (RequestHolds)
};

// What the broker sees of one delivery.
enum class SettlementKind {
    Ack,      // done
    Reject,   // basic.nack without requeue: gone for good
    Requeue,  // basic.nack with requeue, after the hold
    Park,     // a copy to the failed queue, then the ack
    Delay,    // a copy to a delay queue, then the ack
};

struct Settlement {
    SettlementKind Kind = SettlementKind::Ack;
    worker::Hold Hold = worker::Hold::None;
    std::string Queue = {};  // Park and Delay: where the copy goes
    std::optional<std::chrono::milliseconds> Delay = {};  // Delay: the queue's delay
    std::int64_t Attempts = 0;  // Park and Delay: the copy's x-attempt

    friend bool operator==(const Settlement&, const Settlement&) = default;
};

// How a delivery with `attemptsSoFar` failed attempts behind it (its x-attempt) is settled
// after `outcome`, with the retry policy of RETRY_LIMIT or without one:
//
//   outcome         without RETRY_LIMIT                with RETRY_LIMIT
//   sent            ack                                ack
//   invalid body    reject                             park, attempt 1
//   oversized body  reject                             reject (its body was not kept)
//   request failed  requeue after the request hold     park at once, attempts + 1
//   server failed   requeue after the server backoff   after the server backoff, the
//                                                      delay queue of attempt + 1, or park
//                                                      after the last attempt
//   abandoned       requeue at once                    requeue at once
Settlement Settle(OutcomeKind outcome, const rabbitmq::RetryPolicy* retry, std::int64_t attemptsSoFar);

}  // namespace worker
