// The settlement of a delivery: from its outcome and the retry policy to what the broker
// sees, and whose failure each kind of failure is.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "smtp/failure.hpp"
#include "worker/outcome.hpp"
#include "worker/settlement.hpp"

namespace {

using namespace std::chrono_literals;
using worker::Hold;
using worker::OutcomeKind;
using worker::Settlement;
using worker::SettlementKind;

// One row of the settlement table: an outcome, whether a retry policy applies, the attempts
// already counted, and the settlement expected from them.
struct SettleCase {
    const char* name;
    OutcomeKind outcome;
    bool retries;  // RETRY_LIMIT 3 with the delays 1s, 2s on the queue "q"
    // Attempts counted before this delivery. Where a server or request failure is parked or
    // delayed, the expected Attempts is this plus one.
    std::int64_t attemptsSoFar;
    // Rows use designated initializers, so a field a row does not mention is expected at its
    // default.
    Settlement settlement;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
    // would dump the object's bytes.
    friend void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }
};

class SettleTest : public testing::TestWithParam<SettleCase> {};

TEST_P(SettleTest, SaysWhatTheBrokerSees) {
    const SettleCase& c = GetParam();
    // Three attempts leave room for two waits, so there are two delays: the first failure goes to
    // q.retry.1s, the second to q.retry.2s, and the third is parked in q.failed.
    const rabbitmq::RetryPolicy policy("q", 3, {1s, 2s});
    // A null policy means retries are off; Settle then has no queue to name and can only
    // acknowledge, reject or requeue.
    EXPECT_EQ(worker::Settle(c.outcome, c.retries ? &policy : nullptr, c.attemptsSoFar), c.settlement);
}

// Most failures have a row with the policy and one without, because the policy changes where they
// go: a request failure is requeued after a hold without it, but parked at once with it. Two
// outcomes ignore it: an oversized body is rejected and an abandoned delivery requeued either way,
// with no attempt counted. An invalid body is parked with Attempts 1 even when two were counted
// before. A server failure keeps its backoff hold in every row, also when the message is delayed
// or parked, since the hold concerns the server and not the message.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SettleTest,
    testing::Values(
        SettleCase{"SentIsAcknowledged", OutcomeKind::Sent, false, 0, {.Kind = SettlementKind::Ack}},
        SettleCase{"SentAfterFailuresIsAcknowledged", OutcomeKind::Sent, true, 2, {.Kind = SettlementKind::Ack}},
        SettleCase{"InvalidBodyIsRejected", OutcomeKind::InvalidBody, false, 0, {.Kind = SettlementKind::Reject}},
        SettleCase{"InvalidBodyIsParkedAfterOneAttempt", OutcomeKind::InvalidBody, true, 2,
                   {.Kind = SettlementKind::Park, .Queue = "q.failed", .Attempts = 1}},
        SettleCase{"OversizedBodyIsRejected", OutcomeKind::OversizedBody, false, 0, {.Kind = SettlementKind::Reject}},
        SettleCase{"OversizedBodyIsRejectedWithRetries", OutcomeKind::OversizedBody, true, 0,
                   {.Kind = SettlementKind::Reject}},
        SettleCase{"RequestFailedIsRequeuedAfterItsHold", OutcomeKind::RequestFailed, false, 0,
                   {.Kind = SettlementKind::Requeue, .Hold = Hold::RequestHold}},
        SettleCase{"RequestFailedIsParkedAtOnce", OutcomeKind::RequestFailed, true, 0,
                   {.Kind = SettlementKind::Park, .Queue = "q.failed", .Attempts = 1}},
        SettleCase{"RequestFailedOnALaterAttemptIsParkedAtOnce", OutcomeKind::RequestFailed, true, 1,
                   {.Kind = SettlementKind::Park, .Queue = "q.failed", .Attempts = 2}},
        SettleCase{"ServerFailedIsRequeuedAfterTheBackoff", OutcomeKind::ServerFailed, false, 0,
                   {.Kind = SettlementKind::Requeue, .Hold = Hold::ServerBackoff}},
        SettleCase{"ServerFailedGoesToTheFirstDelay", OutcomeKind::ServerFailed, true, 0,
                   {.Kind = SettlementKind::Delay, .Hold = Hold::ServerBackoff, .Queue = "q.retry.1s",
                    .Delay = 1s, .Attempts = 1}},
        SettleCase{"ServerFailedSecondGoesToTheSecondDelay", OutcomeKind::ServerFailed, true, 1,
                   {.Kind = SettlementKind::Delay, .Hold = Hold::ServerBackoff, .Queue = "q.retry.2s",
                    .Delay = 2s, .Attempts = 2}},
        SettleCase{"ServerFailedLastIsParked", OutcomeKind::ServerFailed, true, 2,
                   {.Kind = SettlementKind::Park, .Hold = Hold::ServerBackoff, .Queue = "q.failed", .Attempts = 3}},
        SettleCase{"AbandonedIsRequeuedAtOnce", OutcomeKind::Abandoned, false, 0, {.Kind = SettlementKind::Requeue}},
        SettleCase{"AbandonedIsRequeuedAtOnceWithRetries", OutcomeKind::Abandoned, true, 1,
                   {.Kind = SettlementKind::Requeue}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whose failure a handling's error is: the server's, after which the next request would
// fail too, or the request's own.
struct WhoseCase {
    // Becomes part of the generated test's name, so two rows may not share one.
    const char* name;
    base::ErrorClass kind;
    // The SMTP reply code, set only in rows of class Reply; the other rows have 0.
    int code;
    // The stage as the error carries it, in text; `named` is the enumerator that Outcome::Of must
    // derive from it.
    std::string_view stage;
    OutcomeKind outcome;
    worker::Stage named;
    friend void PrintTo(const WhoseCase& c, std::ostream* os) { *os << c.name; }
};

class WhoseFailureTest : public testing::TestWithParam<WhoseCase> {};

// Builds the error as a failed handling would return it, then checks both the verdict and that
// nothing of the error is lost on the way into the outcome.
TEST_P(WhoseFailureTest, ClassesTheOutcome) {
    const WhoseCase& c = GetParam();
    base::Error error("failed", c.kind, c.code);
    error.SetStage(c.stage);
    const worker::Outcome outcome = worker::Outcome::Of(base::Fail(error), "ada@example.com");
    EXPECT_EQ(outcome.Kind, c.outcome);
    EXPECT_EQ(outcome.Stage, c.named);
    // The way back from enumerator to text must give the original string, so a new stage needs
    // both mappings. An empty text pairs with Stage::None.
    EXPECT_EQ(worker::StageText(outcome.Stage), c.stage);
    // ASSERT rather than EXPECT, because the next check dereferences the optional.
    ASSERT_TRUE(outcome.Error);
    EXPECT_EQ(*outcome.Error, error);
    EXPECT_EQ(outcome.To, "ada@example.com");
}

using base::ErrorClass;
using worker::Stage;
namespace stage = smtp::stage;

// Stage, class and code decide together. A 550 to MAIL is the server's failure, but a 550 to RCPT
// is the request's, as it refuses this recipient. At RCPT and DATA the 4xx replies (451, 421) and
// a timeout still count against the server. Class None is the server's failure at the connect
// stage, but the request's at the template or address stage or with no stage. Abandoned wins over
// the stage: at the greeting it gives Abandoned, where a 554 gives ServerFailed.
INSTANTIATE_TEST_SUITE_P(
    Failures, WhoseFailureTest,
    testing::Values(
        WhoseCase{"ConnectRefused", ErrorClass::Network, 0, stage::kConnect, OutcomeKind::ServerFailed, Stage::Connect},
        WhoseCase{"MalformedServerAddress", ErrorClass::None, 0, stage::kConnect, OutcomeKind::ServerFailed,
                  Stage::Connect},
        WhoseCase{"HandshakeFailed", ErrorClass::Tls, 0, stage::kTls, OutcomeKind::ServerFailed, Stage::Tls},
        WhoseCase{"GreetingRefused", ErrorClass::Reply, 554, stage::kGreeting, OutcomeKind::ServerFailed,
                  Stage::Greeting},
        WhoseCase{"EhloRefused", ErrorClass::Reply, 550, stage::kHello, OutcomeKind::ServerFailed, Stage::Hello},
        WhoseCase{"AuthRefused", ErrorClass::Reply, 535, stage::kAuth, OutcomeKind::ServerFailed, Stage::Auth},
        WhoseCase{"MailRefused", ErrorClass::Reply, 550, stage::kMail, OutcomeKind::ServerFailed, Stage::Mail},
        WhoseCase{"RcptDeferred", ErrorClass::Reply, 451, stage::kRcpt, OutcomeKind::ServerFailed, Stage::Rcpt},
        WhoseCase{"RcptRefused", ErrorClass::Reply, 550, stage::kRcpt, OutcomeKind::RequestFailed, Stage::Rcpt},
        WhoseCase{"RcptTimedOut", ErrorClass::Timeout, 0, stage::kRcpt, OutcomeKind::ServerFailed, Stage::Rcpt},
        WhoseCase{"DataEndDeferred", ErrorClass::Reply, 451, stage::kData, OutcomeKind::ServerFailed, Stage::Data},
        WhoseCase{"DataEndRefused", ErrorClass::Reply, 554, stage::kData, OutcomeKind::RequestFailed, Stage::Data},
        WhoseCase{"ClosingChannelAtData", ErrorClass::Reply, 421, stage::kData, OutcomeKind::ServerFailed, Stage::Data},
        WhoseCase{"UnknownTemplate", ErrorClass::None, 0, "template", OutcomeKind::RequestFailed, Stage::Template},
        WhoseCase{"InvalidAddress", ErrorClass::None, 0, "address", OutcomeKind::RequestFailed, Stage::Address},
        WhoseCase{"NoStage", ErrorClass::None, 0, "", OutcomeKind::RequestFailed, Stage::None},
        WhoseCase{"AbandonedAtStop", ErrorClass::Abandoned, 0, stage::kGreeting, OutcomeKind::Abandoned,
                  Stage::Greeting}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
