// The settlement of each delivery by a worker, against a stand-in for the broker's channel
// and a handler that returns the outcome of the row: how each delivery is settled, if at
// all, in which order with the worker's lines, which outcome the worker's JSON line names
// and the metrics count, and which hold comes first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "json/reader.hpp"
#include "json/unescape.hpp"
#include "json/validate.hpp"
#include "log_capture/standard_error.hpp"
#include "observe/observe.hpp"
#include "smtp/failure.hpp"
#include "worker/workers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTo = "ada@example.com";

// A JSON log line's message, and the outcome it names if it is a worker's line.
struct JsonLine {
    std::string msg;
    std::string workerOutcome;
};

JsonLine readJsonLine(const std::string& line) {
    const auto valid = json::Validate(line);
    EXPECT_TRUE(valid) << "not a JSON line: " << line;
    if (!valid) return {line, ""};
    JsonLine read;
    std::string outcome;
    bool worker = false;
    json::Reader reader(*valid);
    reader.EnterObject();
    json::RawString key, value;
    while (reader.NextKey(key)) {
        if (key.Text == "worker") worker = true;
        if ((key.Text == "msg" || key.Text == "outcome") && reader.ReadRawString(value)) {
            (key.Text == "msg" ? read.msg : outcome) = json::Unescape(value.Text);
        } else {
            reader.Skip();
        }
    }
    if (worker) read.workerOutcome = outcome;
    return read;
}

// Hands out its deliveries in order, then ends the stream. Every settlement goes into the
// trace after the lines logged before it, as "<ack TAG>" or "<nack TAG requeue=BOOL>", and
// so does every copy published, as "<publish QUEUE attempt=N error=TEXT>" (with " refused"
// when the broker is to refuse it). The log is in the JSON format: the trace holds each
// line's message, and the outcomes the worker's lines name are kept apart.
class StandInChannel : public rabbitmq::DeliveryChannel {
public:
    explicit StandInChannel(logcapture::StandardError& log) : log_(log) {}

    std::deque<amqp::Delivery> deliveries;
    std::function<void()> onTake;  // runs as a delivery is handed over
    std::vector<std::string> trace;
    std::vector<std::string> outcomes;
    std::optional<Clock::time_point> taken, settled;

    asio::awaitable<std::optional<amqp::Delivery>> Next() override {
        if (deliveries.empty()) co_return std::nullopt;
        amqp::Delivery delivery = std::move(deliveries.front());
        deliveries.pop_front();
        taken = Clock::now();
        if (onTake) onTake();
        co_return delivery;
    }
    asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) override {
        note("<ack " + std::to_string(deliveryTag) + ">");
        co_return base::Status();
    }
    asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) override {
        note("<nack " + std::to_string(deliveryTag) + " requeue=" + (requeue ? "true" : "false") + ">");
        co_return base::Status();
    }
    asio::awaitable<base::Status> Publish(std::string_view queue, const amqp::Properties& properties,
                                          std::string_view body) override {
        published.push_back(properties);
        EXPECT_EQ(body, publishedBody);
        const std::string* error = nullptr;
        if (properties.Headers) {
            if (const auto* found = amqp::Find(*properties.Headers, "x-last-error"))
                error = std::get_if<std::string>(&found->Value);
        }
        note("<publish " + std::string(queue) + " attempt=" + std::to_string(rabbitmq::AttemptsSoFar(properties)) +
             " error=" + (error ? *error : "none") + (refusePublish ? " refused" : "") + ">");
        if (refusePublish) co_return base::Fail("Exception (312) Reason: \"message returned: NO_ROUTE\"");
        co_return base::Status();
    }

    bool refusePublish = false;
    std::string publishedBody;
    std::vector<amqp::Properties> published;

    // The lines logged since the last settlement.
    void TakeLines() {
        for (const std::string& line : log_.TakeLines()) {
            JsonLine read = readJsonLine(line);
            trace.push_back(std::move(read.msg));
            if (!read.workerOutcome.empty()) outcomes.push_back(std::move(read.workerOutcome));
        }
    }

private:
    void note(std::string settlement) {
        settled = Clock::now();
        TakeLines();
        trace.push_back(std::move(settlement));
    }

    logcapture::StandardError& log_;
};

// What happens between a failure and its settlement.
enum class Hold {
    None,           // settled at once; both holds are an hour, so a hold would never end
    ServerBackoff,  // settled no sooner than the shared backoff's period
    RequestHold,    // settled no sooner than the worker's own hold
};

base::Error failure(std::string text, std::string_view stage, base::ErrorClass kind = base::ErrorClass::None,
                    int code = 0) {
    base::Error error(std::move(text), kind, code);
    error.SetStage(stage);
    return error;
}

worker::Outcome failed(worker::OutcomeKind kind, base::Error error) {
    worker::Outcome outcome;
    outcome.Kind = kind;
    outcome.Stage = worker::StageOf(error);
    outcome.Error = std::move(error);
    outcome.To = kTo;
    return outcome;
}

worker::Outcome sent() { return worker::Outcome::Of(base::Status(), kTo); }

using worker::OutcomeKind;
const base::Error kNoTemplate = failure("no template type specified for email to " + kTo, "template");
const base::Error kNoSuchUser =
    failure("failed to send email: 550 5.1.1 no such user", smtp::stage::kRcpt, base::ErrorClass::Reply, 550);
const base::Error kNotNow =
    failure("failed to send email: 421 4.3.2 not now", smtp::stage::kGreeting, base::ErrorClass::Reply, 421);
const base::Error kAbandoned = failure("failed to send email: smtp: abandoned at stop", smtp::stage::kGreeting,
                                       base::ErrorClass::Abandoned);

struct SettlementCase {
    const char* name;
    worker::Outcome outcome;
    std::vector<std::string> trace;  // an entry ending in "..." matches any line that starts with the rest
    Hold hold = Hold::None;
    bool stopWhileHeld = false;  // the stop begins while it is held; settled at once then
    bool stopAsTaken = false;
    std::string_view counted = {};  // the email_deliveries_total label counted and the worker's line names; empty: none
    std::string_view failureLabel = {};  // the email_failures_total label counted; empty: none
    std::int64_t retryLimit = 0;  // 0: retries off; otherwise with the delays 1s, 2s
    std::optional<std::int64_t> attemptsSoFar{};  // the delivery's x-attempt header
    bool refusePublish = false;
    friend void PrintTo(const SettlementCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kFailedNoTemplate = "Worker 0: Failed to process email: " + kNoTemplate.Message();
const std::string kFailedNoSuchUser = "Worker 0: Failed to process email: " + kNoSuchUser.Message();
const std::string kFailedNotNow = "Worker 0: Failed to process email: " + kNotNow.Message();

const std::vector<SettlementCase> kCases = {
    {.name = "InvalidBodyIsRejectedForGood",
     .outcome = worker::Outcome::Invalid(base::Error("json: not a request"), false),
     .trace = {"Worker 0: Failed to parse message: json: not a request", "<nack 1 requeue=false>"},
     .counted = "rejected", .failureLabel = "decode"},
    {.name = "RequestsOwnFailureIsHeldThenRequeued",
     .outcome = failed(OutcomeKind::RequestFailed, kNoTemplate),
     .trace = {kFailedNoTemplate, "<nack 1 requeue=true>"},
     .hold = Hold::RequestHold, .counted = "requeued", .failureLabel = "template"},
    {.name = "RecipientRefusedIsHeldThenRequeued",
     .outcome = failed(OutcomeKind::RequestFailed, kNoSuchUser),
     .trace = {kFailedNoSuchUser, "<nack 1 requeue=true>"},
     .hold = Hold::RequestHold, .counted = "requeued", .failureLabel = "rcpt"},
    {.name = "StopEndsTheRequestHoldAndTheNackStillGoesOut",
     .outcome = failed(OutcomeKind::RequestFailed, kNoSuchUser),
     .trace = {kFailedNoSuchUser, "<nack 1 requeue=true>"},
     .stopWhileHeld = true, .counted = "requeued", .failureLabel = "rcpt"},
    {.name = "ServersFailureIsRequeuedAfterTheBackoff",
     .outcome = failed(OutcomeKind::ServerFailed, kNotNow),
     .trace = {kFailedNotNow, "<nack 1 requeue=true>"},
     .hold = Hold::ServerBackoff, .counted = "requeued", .failureLabel = "connect"},
    {.name = "StopEndsTheServerHoldAndTheNackStillGoesOut",
     .outcome = failed(OutcomeKind::ServerFailed, kNotNow),
     .trace = {kFailedNotNow, "<nack 1 requeue=true>"},
     .stopWhileHeld = true, .counted = "requeued", .failureLabel = "connect"},
    // Nothing was taken, so nothing is counted as a failure, and nothing is held.
    {.name = "AbandonedAtStopIsRequeuedAtOnce",
     .outcome = failed(OutcomeKind::Abandoned, kAbandoned),
     .trace = {"Worker 0: Email to " + kTo + " abandoned at stop; it goes back to the queue", "<nack 1 requeue=true>"},
     .counted = "requeued"},
    {.name = "SentIsAcknowledgedBeforeItsLine",
     .outcome = sent(),
     .trace = {"<ack 1>", "Worker 0: Successfully sent email to " + kTo},
     .counted = "sent"},
    {.name = "TakenAsTheStopBeginsIsLeftUnsettled", .outcome = sent(), .trace = {}, .stopAsTaken = true},
    // With retries on (RETRY_LIMIT 3, RETRY_DELAYS 1s,2s; the queue is "q"): the copy first,
    // the ack only after it, the line last.
    {.name = "RetryRequestsOwnFailureIsParkedAtOnce",
     .outcome = failed(OutcomeKind::RequestFailed, kNoTemplate),
     .trace = {kFailedNoTemplate, "<publish q.failed attempt=1 error=" + kNoTemplate.Message() + ">", "<ack 1>",
               "Moved email for " + kTo + " to q.failed: the request cannot succeed as it is"},
     .counted = "rejected", .failureLabel = "template", .retryLimit = 3},
    {.name = "RetryRefusedRecipientIsParkedWithoutUsingUpItsAttempts",
     .outcome = failed(OutcomeKind::RequestFailed, kNoSuchUser),
     .trace = {kFailedNoSuchUser, "<publish q.failed attempt=2 error=" + kNoSuchUser.Message() + ">", "<ack 1>",
               "Moved email for " + kTo + " to q.failed: the request cannot succeed as it is"},
     .counted = "rejected", .failureLabel = "rcpt", .retryLimit = 3, .attemptsSoFar = 1},
    {.name = "RetryServersFailureIsHeldBackThenDelayed",
     .outcome = failed(OutcomeKind::ServerFailed, kNotNow),
     .trace = {kFailedNotNow, "<publish q.retry.1s attempt=1 error=" + kNotNow.Message() + ">", "<ack 1>",
               "Retrying email for " + kTo + " in 1s (attempt 2 of 3)"},
     .hold = Hold::ServerBackoff, .counted = "requeued", .failureLabel = "connect", .retryLimit = 3},
    {.name = "RetryServersSecondFailureGoesToTheSecondDelayQueue",
     .outcome = failed(OutcomeKind::ServerFailed, kNotNow),
     .trace = {kFailedNotNow, "<publish q.retry.2s attempt=2 error=" + kNotNow.Message() + ">", "<ack 1>",
               "Retrying email for " + kTo + " in 2s (attempt 3 of 3)"},
     .hold = Hold::ServerBackoff, .counted = "requeued", .failureLabel = "connect", .retryLimit = 3,
     .attemptsSoFar = 1},
    {.name = "RetryServersLastFailureIsParked",
     .outcome = failed(OutcomeKind::ServerFailed, kNotNow),
     .trace = {kFailedNotNow, "<publish q.failed attempt=3 error=" + kNotNow.Message() + ">", "<ack 1>",
               "Giving up on email for " + kTo + " after 3 attempts: moved to q.failed"},
     .hold = Hold::ServerBackoff, .counted = "rejected", .failureLabel = "connect", .retryLimit = 3,
     .attemptsSoFar = 2},
    {.name = "RetryUndecodableIsParkedWithItsParseError",
     .outcome = worker::Outcome::Invalid(base::Error("json: not a request"), false),
     .trace = {"Worker 0: Failed to parse message: json: not a request",
               "<publish q.failed attempt=1 error=json: not a request>", "<ack 1>", "Moved undecodable message to q.failed"},
     .counted = "rejected", .failureLabel = "decode", .retryLimit = 3},
    // Its body was never kept: there is nothing to copy.
    {.name = "RetryOversizedIsRejectedForGood",
     .outcome = worker::Outcome::Invalid(base::Error("message of 9 bytes is over MAX_MESSAGE_BYTES"), true),
     .trace = {"Worker 0: Failed to parse message: message of 9 bytes is over MAX_MESSAGE_BYTES",
               "<nack 1 requeue=false>"},
     .counted = "rejected", .failureLabel = "decode", .retryLimit = 3},
    {.name = "RetryAbandonedIsRequeuedAtOnce",
     .outcome = failed(OutcomeKind::Abandoned, kAbandoned),
     .trace = {"Worker 0: Email to " + kTo + " abandoned at stop; it goes back to the queue", "<nack 1 requeue=true>"},
     .counted = "requeued", .retryLimit = 3},
    // Not known to be stored: not acknowledged, but back to the queue.
    {.name = "RetryRefusedCopyLeavesTheDeliveryToTheQueue",
     .outcome = failed(OutcomeKind::RequestFailed, kNoTemplate),
     .trace = {kFailedNoTemplate, "<publish q.failed attempt=1 error=" + kNoTemplate.Message() + " refused>",
               "Worker 0: Could not move email for " + kTo +
                   " to q.failed: Exception (312) Reason: \"message returned: NO_ROUTE\"; it goes back to the queue",
               "<nack 1 requeue=true>"},
     .counted = "requeued", .failureLabel = "template", .retryLimit = 3, .refusePublish = true},
    {.name = "RetrySentIsAcknowledgedAsBefore",
     .outcome = sent(),
     .trace = {"<ack 1>", "Worker 0: Successfully sent email to " + kTo},
     .counted = "sent", .retryLimit = 3, .attemptsSoFar = 1},
};

testing::Matcher<const std::string&> line(const std::string& expected) {
    if (expected.ends_with("...")) return testing::StartsWith(expected.substr(0, expected.size() - 3));
    return testing::Eq(expected);
}

// The service's counters at one moment, to compare before and after a case.
struct Counts {
    std::map<std::string_view, std::uint64_t> outcomes;
    std::map<std::string_view, std::uint64_t> failures;
    std::uint64_t settled = 0;  // processing durations observed

    static Counts Now() {
        const observe::ServiceMetrics& metrics = observe::Service();
        Counts counts;
        counts.outcomes = {{"sent", metrics.Sent.Value()},
                           {"rejected", metrics.Rejected.Value()},
                           {"requeued", metrics.Requeued.Value()}};
        for (std::size_t i = 0; i < observe::kFailureStages.size(); ++i) {
            counts.failures[observe::kFailureStages[i]] = metrics.Failures[i].Value();
        }
        counts.settled = metrics.ProcessingSeconds.Count();
        return counts;
    }
    // What grew since `before`, by label.
    static std::map<std::string_view, std::uint64_t> Grown(const std::map<std::string_view, std::uint64_t>& before,
                                                           const std::map<std::string_view, std::uint64_t>& after) {
        std::map<std::string_view, std::uint64_t> grown;
        for (const auto& [label, value] : after) {
            if (value != before.at(label)) grown[label] = value - before.at(label);
        }
        return grown;
    }
};

std::map<std::string_view, std::uint64_t> oneOf(std::string_view label) {
    if (label.empty()) return {};
    return {{label, 1}};
}

constexpr auto kHeld = 300ms;

// Waits for the workers to end, after beginning the stop once one holds a request back
// when asked to; then sets `ended`.
asio::awaitable<void> stopWhenHeldThenWait(worker::Workers& workers, bool stopWhenHeld, bool& ended) {
    if (stopWhenHeld) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (workers.Holding() == 0) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
        workers.BeginStop();
    }
    co_await workers.Wait();
    ended = true;
}

// A handler that hands out the outcomes given, one per delivery, in order.
worker::Handler scripted(std::vector<worker::Outcome> outcomes) {
    auto left = std::make_shared<std::deque<worker::Outcome>>(outcomes.begin(), outcomes.end());
    return [left](const amqp::Delivery&) -> asio::awaitable<worker::Outcome> {
        worker::Outcome next = left->front();
        left->pop_front();
        co_return next;
    };
}

class SettlementTest : public testing::TestWithParam<SettlementCase> {};

TEST_P(SettlementTest, Settles) {
    const SettlementCase& c = GetParam();
    asio::io_context io;
    const auto serverPeriod = c.hold == Hold::ServerBackoff ? Clock::duration(kHeld) : Clock::duration(1h);
    const auto requestPeriod = c.hold == Hold::RequestHold ? Clock::duration(kHeld) : Clock::duration(1h);
    std::optional<worker::RetryPolicy> retry;
    if (c.retryLimit != 0) retry.emplace("q", c.retryLimit, std::vector<std::chrono::milliseconds>{1s, 2s});
    worker::Workers workers(scripted({c.outcome}), worker::Backoff([] { return 0.0; }, {serverPeriod, serverPeriod}),
                            io.get_executor(), retry, {requestPeriod, requestPeriod});
    logcapture::StandardError log;
    base::log::SetFormat(base::log::Format::Json);
    auto channel = std::make_shared<StandInChannel>(log);
    amqp::Properties properties{.ContentType = "application/json"};
    if (c.attemptsSoFar) properties.Headers = amqp::Table{{"x-attempt", {*c.attemptsSoFar}}};
    const std::string body = R"({"to":"ada@example.com"})";
    channel->deliveries.push_back(amqp::Delivery{.DeliveryTag = 1, .Properties = properties, .Body = body});
    channel->refusePublish = c.refusePublish;
    channel->publishedBody = body;
    if (c.stopAsTaken) channel->onTake = [&] { workers.BeginStop(); };

    const Counts before = Counts::Now();
    bool ended = false;
    workers.Spawn(channel, 0);
    asio::co_spawn(io, stopWhenHeldThenWait(workers, c.stopWhileHeld, ended), asio::detached);
    io.run_for(30s);
    channel->TakeLines();
    base::log::SetFormat(base::log::Format::Text);

    ASSERT_TRUE(ended) << "the worker did not end";
    std::vector<testing::Matcher<const std::string&>> expected;
    for (const std::string& entry : c.trace) expected.push_back(line(entry));
    EXPECT_THAT(channel->trace, testing::ElementsAreArray(expected));
    // One line tells how the delivery was settled, in the same words as the metrics.
    if (c.counted.empty()) {
        EXPECT_THAT(channel->outcomes, testing::IsEmpty());
    } else {
        EXPECT_THAT(channel->outcomes, testing::ElementsAre(std::string(c.counted)));
    }
    if (c.hold != Hold::None) {
        ASSERT_TRUE(channel->taken && channel->settled);
        EXPECT_GE(*channel->settled - *channel->taken, kHeld);
    }
    const Counts after = Counts::Now();
    EXPECT_EQ(Counts::Grown(before.outcomes, after.outcomes), oneOf(c.counted));
    EXPECT_EQ(Counts::Grown(before.failures, after.failures), oneOf(c.failureLabel));
    EXPECT_EQ(after.settled - before.settled, c.stopAsTaken ? 0u : 1u);
    EXPECT_EQ(observe::Service().WorkersBusy.Value(), 0);
    EXPECT_EQ(observe::Service().Workers.Value(), 0);
    // Only the server's failures show in the backoff gauge.
    if (c.hold == Hold::ServerBackoff) {
        EXPECT_DOUBLE_EQ(observe::Service().BackoffSeconds.Value(), 0.3);
    }
    if (c.hold == Hold::RequestHold || c.counted == "sent") {
        EXPECT_EQ(observe::Service().BackoffSeconds.Value(), 0);
    }
    // A copy keeps the request's own properties and is persistent.
    for (const amqp::Properties& copy : channel->published) {
        EXPECT_EQ(copy.ContentType, "application/json");
        EXPECT_EQ(copy.DeliveryMode, 2);
        ASSERT_TRUE(copy.Headers);
        EXPECT_NE(amqp::Find(*copy.Headers, "x-first-failed-at"), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, SettlementTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One worker's own hold is its own: while it holds a refused request, another worker goes
// through its deliveries. The hold is an hour, so the test ends only if the other never waits.
TEST(RequestHold, HoldsOneWorkerWhileTheOthersGoOn) {
    asio::io_context io;
    logcapture::StandardError log;
    base::log::SetFormat(base::log::Format::Json);
    const worker::Outcome refused = failed(OutcomeKind::RequestFailed, kNoSuchUser);
    worker::Workers workers(
        [&](const amqp::Delivery& delivery) -> asio::awaitable<worker::Outcome> {
            co_return delivery.Body == "bad" ? refused : sent();
        },
        worker::Backoff([] { return 0.0; }, {1h, 1h}), io.get_executor(), std::nullopt, {1h, 1h});
    auto bad = std::make_shared<StandInChannel>(log);
    auto good = std::make_shared<StandInChannel>(log);
    bad->deliveries.push_back(amqp::Delivery{.DeliveryTag = 1, .Body = "bad"});
    for (std::uint64_t tag = 1; tag <= 50; ++tag) good->deliveries.push_back(amqp::Delivery{.DeliveryTag = tag, .Body = "good"});
    workers.Spawn(bad, 0);
    workers.Spawn(good, 1);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (good->trace.empty() || good->trace.back() != "<ack 50>") {
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            EXPECT_EQ(workers.Holding(), 1u);
            workers.BeginStop();
            co_await workers.Wait();
            ended = true;
        },
        asio::detached);
    io.run_for(30s);
    bad->TakeLines();
    base::log::SetFormat(base::log::Format::Text);
    ASSERT_TRUE(ended) << "the other worker waited";
    EXPECT_THAT(bad->trace, testing::Contains("<nack 1 requeue=true>"));
}

// The hold doubles with each failure of the request's own in a row of that worker.
TEST(RequestHold, DoublesWithEachFailureInARow) {
    asio::io_context io;
    logcapture::StandardError log;
    base::log::SetFormat(base::log::Format::Json);
    worker::Workers workers(scripted({failed(OutcomeKind::RequestFailed, kNoTemplate),
                                      failed(OutcomeKind::RequestFailed, kNoTemplate),
                                      failed(OutcomeKind::RequestFailed, kNoTemplate)}),
                            worker::Backoff([] { return 0.0; }, {1h, 1h}), io.get_executor(), std::nullopt,
                            {kHeld, 1h});
    auto channel = std::make_shared<StandInChannel>(log);
    for (std::uint64_t tag = 1; tag <= 3; ++tag) channel->deliveries.push_back(amqp::Delivery{.DeliveryTag = tag});
    std::vector<Clock::time_point> taken;
    channel->onTake = [&] { taken.push_back(Clock::now()); };
    workers.Spawn(channel, 0);
    bool ended = false;
    asio::co_spawn(io, stopWhenHeldThenWait(workers, false, ended), asio::detached);
    io.run_for(30s);
    channel->TakeLines();
    base::log::SetFormat(base::log::Format::Text);
    ASSERT_TRUE(ended);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_GE(taken[1] - taken[0], kHeld);
    EXPECT_GE(taken[2] - taken[1], 2 * kHeld);
}

}  // namespace
