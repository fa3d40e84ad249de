#include "worker/settlement.hpp"

namespace worker {

Settlement Settle(OutcomeKind outcome, const rabbitmq::RetryPolicy* retry, std::int64_t attemptsSoFar) {
    using Kind = SettlementKind;
    const std::int64_t attempts = attemptsSoFar + 1;
    switch (outcome) {
        case OutcomeKind::Sent:
            return {.Kind = Kind::Ack};
        case OutcomeKind::InvalidBody:
            // No later attempt can decode it either: one attempt, whatever the header says.
            if (retry) return {.Kind = Kind::Park, .Queue = retry->FailedQueue(), .Attempts = 1};
            return {.Kind = Kind::Reject};
        case OutcomeKind::OversizedBody:
            return {.Kind = Kind::Reject};
        case OutcomeKind::RequestFailed:
            if (retry) return {.Kind = Kind::Park, .Queue = retry->FailedQueue(), .Attempts = attempts};
            return {.Kind = Kind::Requeue, .Hold = worker::Hold::RequestHold};
        case OutcomeKind::ServerFailed:
            if (retry) {
                const rabbitmq::NextStep next = retry->AfterFailedAttempt(attempts);
                return {.Kind = next.Delay ? Kind::Delay : Kind::Park,
                        .Hold = worker::Hold::ServerBackoff,
                        .Queue = next.Queue,
                        .Delay = next.Delay,
                        .Attempts = attempts};
            }
            return {.Kind = Kind::Requeue, .Hold = worker::Hold::ServerBackoff};
        case OutcomeKind::Abandoned:
            break;
    }
    return {.Kind = Kind::Requeue};
}

}  // namespace worker
