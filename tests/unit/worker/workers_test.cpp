// The settlement of each delivery by a worker, against a stand-in for the broker's channel
// and the scripted SMTP server: how each delivery is settled, if at all, in which order
// with the worker's lines, which outcome the worker's JSON line names and the metrics
// count, and when a failed one is held back first.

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

#include "config/config.hpp"
#include "base/log.hpp"
#include "email/sender.hpp"
#include "json/reader.hpp"
#include "json/unescape.hpp"
#include "json/validate.hpp"
#include "log_capture/standard_error.hpp"
#include "observe/observe.hpp"
#include "worker/workers.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTo = "ada@example.com";

std::string request(std::string_view templateType) {
    std::string body = R"({"to":")";
    body.append(kTo).append(R"(","subject":"Confirm","timestamp":"2026-12-15T09:30:00Z","firstName":"Ada",)");
    body.append(R"("lastName":"Lovelace","userName":"ada","email":")").append(kTo);
    body.append(R"(","confirmationLink":"https://velmora.example/confirm?token=1","templateType":")");
    body.append(templateType).append(R"("})");
    return body;
}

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
    None,        // settled at once; the backoff is an hour, so a hold would never end
    Backoff,     // settled no sooner than the backoff's period
    EndedByStop  // the stop begins while it is held; settled at once then
};

struct SettlementCase {
    const char* name;
    std::string body;
    std::vector<smtptest::Rule> smtpRules;
    std::vector<std::string> trace;  // an entry ending in "..." matches any line that starts with the rest
    Hold hold = Hold::None;
    bool stopAsTaken = false;
    std::string_view outcome = {};  // the email_deliveries_total label counted and the worker's line names; empty: none
    std::string_view failure = {};  // the email_failures_total label counted; empty: none
    std::int64_t retryLimit = 0;  // 0: retries off; otherwise with the delays 1s, 2s
    std::optional<std::int64_t> attemptsSoFar{};  // the delivery's x-attempt header
    bool refusePublish = false;
    friend void PrintTo(const SettlementCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kProcessing = "Processing email for: " + kTo;
const std::string kGenerated = "Generated email confirmation template for " + kTo;

const std::vector<SettlementCase> kCases = {
    {"UndecodableIsRejectedForGood",
     "not a request",
     {},
     {"Worker 0: Failed to parse message: ...", "<nack 1 requeue=false>"},
     Hold::None,
     false,
     "rejected",
     "decode"},
    {"RequestsOwnFailureIsRequeuedAtOnce",
     request("newsletter"),
     {},
     {kProcessing, "Worker 0: Failed to process email: no template type specified for email to " + kTo + "...",
      "<nack 1 requeue=true>"},
     Hold::None,
     false,
     "requeued",
     "template"},
    {"RecipientRefusedIsRequeuedAtOnce",
     request("email_confirmation"),
     {{.verb = "RCPT", .reply = "550 5.1.1 no such user"}},
     {kProcessing, kGenerated, "Failed to send email to " + kTo + ": 550 5.1.1 no such user",
      "Worker 0: Failed to process email: failed to send email: 550 5.1.1 no such user", "<nack 1 requeue=true>"},
     Hold::None,
     false,
     "requeued",
     "rcpt"},
    {"ServersFailureIsRequeuedAfterTheBackoff",
     request("email_confirmation"),
     {{.verb = "GREETING", .reply = "421 4.3.2 not now"}},
     {kProcessing, kGenerated, "Failed to send email to " + kTo + ": 421 4.3.2 not now",
      "Worker 0: Failed to process email: failed to send email: 421 4.3.2 not now", "<nack 1 requeue=true>"},
     Hold::Backoff,
     false,
     "requeued",
     "connect"},
    {"StopEndsTheHoldAndTheNackStillGoesOut",
     request("email_confirmation"),
     {{.verb = "MAIL", .reply = "421 4.3.2 closing"}},
     {kProcessing, kGenerated, "Failed to send email to " + kTo + ": 421 4.3.2 closing",
      "Worker 0: Failed to process email: failed to send email: 421 4.3.2 closing", "<nack 1 requeue=true>"},
     Hold::EndedByStop,
     false,
     "requeued",
     "mail"},
    {"SentIsAcknowledgedBeforeItsLine",
     request("email_confirmation"),
     {},
     {kProcessing, kGenerated, "Email sent successfully to " + kTo, "Successfully processed email for " + kTo,
      "<ack 1>", "Worker 0: Successfully sent email to " + kTo},
     Hold::None,
     false,
     "sent",
     ""},
    {"TakenAsTheStopBeginsIsLeftUnsettled", request("email_confirmation"), {}, {}, Hold::None, true},
    // With retries on (RETRY_LIMIT 3, RETRY_DELAYS 1s,2s; the queue is "q"): the copy first,
    // the ack only after it, the line last.
    {"RetryFirstFailureGoesToTheFirstDelayQueue",
     request("newsletter"),
     {},
     {kProcessing, "Worker 0: Failed to process email: no template type specified for email to " + kTo + "...",
      "<publish q.retry.1s attempt=1 error=no template type specified for email to " + kTo + "...", "<ack 1>",
      "Retrying email for " + kTo + " in 1s (attempt 2 of 3)"},
     Hold::None, false, "requeued", "template", 3},
    {"RetrySecondFailureGoesToTheSecondDelayQueue",
     request("email_confirmation"),
     {{.verb = "RCPT", .reply = "550 5.1.1 no such user"}},
     {kProcessing, kGenerated, "Failed to send email to " + kTo + ": 550 5.1.1 no such user",
      "Worker 0: Failed to process email: failed to send email: 550 5.1.1 no such user",
      "<publish q.retry.2s attempt=2 error=failed to send email: 550 5.1.1 no such user>", "<ack 1>",
      "Retrying email for " + kTo + " in 2s (attempt 3 of 3)"},
     Hold::None, false, "requeued", "rcpt", 3, 1},
    {"RetryLastFailureIsParked",
     request("newsletter"),
     {},
     {kProcessing, "Worker 0: Failed to process email: ...", "<publish q.failed attempt=3 error=...", "<ack 1>",
      "Giving up on email for " + kTo + " after 3 attempts: moved to q.failed"},
     Hold::None, false, "rejected", "template", 3, 2},
    {"RetryLimitOneParksAtOnce",
     request("newsletter"),
     {},
     {kProcessing, "Worker 0: Failed to process email: ...", "<publish q.failed attempt=1 error=...", "<ack 1>",
      "Giving up on email for " + kTo + " after 1 attempts: moved to q.failed"},
     Hold::None, false, "rejected", "template", 1},
    {"RetryUndecodableIsParkedWithItsParseError",
     "not a request",
     {},
     {"Worker 0: Failed to parse message: ...", "<publish q.failed attempt=1 error=...", "<ack 1>",
      "Moved undecodable message to q.failed"},
     Hold::None, false, "rejected", "decode", 3},
    {"RetryServersFailureIsHeldBackFirst",
     request("email_confirmation"),
     {{.verb = "GREETING", .reply = "421 4.3.2 not now"}},
     {kProcessing, kGenerated, "Failed to send email to " + kTo + ": 421 4.3.2 not now",
      "Worker 0: Failed to process email: failed to send email: 421 4.3.2 not now",
      "<publish q.retry.1s attempt=1 error=failed to send email: 421 4.3.2 not now>", "<ack 1>",
      "Retrying email for " + kTo + " in 1s (attempt 2 of 3)"},
     Hold::Backoff, false, "requeued", "connect", 3},
    // Not known to be stored: not acknowledged, but back to the queue.
    {"RetryRefusedCopyLeavesTheDeliveryToTheQueue",
     request("newsletter"),
     {},
     {kProcessing, "Worker 0: Failed to process email: ...", "<publish q.retry.1s attempt=1 ...",
      "Worker 0: Could not move email for " + kTo +
          " to q.retry.1s: Exception (312) Reason: \"message returned: NO_ROUTE\"; it goes back to the queue",
      "<nack 1 requeue=true>"},
     Hold::None, false, "requeued", "template", 3, std::nullopt, true},
    {"RetrySentIsAcknowledgedAsBefore",
     request("email_confirmation"),
     {},
     {kProcessing, kGenerated, "Email sent successfully to " + kTo, "Successfully processed email for " + kTo,
      "<ack 1>", "Worker 0: Successfully sent email to " + kTo},
     Hold::None, false, "sent", "", 3, 1},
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

class SettlementTest : public testing::TestWithParam<SettlementCase> {};

TEST_P(SettlementTest, Settles) {
    const SettlementCase& c = GetParam();
    smtptest::Script script;
    script.rules = c.smtpRules;
    smtptest::ScriptedSmtpServer server(script);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    config::Config cfg;
    cfg.SMTP = {"127.0.0.1", std::to_string(server.Port()), "user", "secret", "noreply@velmora.example"};

    asio::io_context io;
    const auto period = c.hold == Hold::Backoff ? Clock::duration(kHeld) : Clock::duration(1h);
    std::optional<rabbitmq::RetryPolicy> retry;
    if (c.retryLimit != 0) retry.emplace("q", c.retryLimit, std::vector<std::chrono::milliseconds>{1s, 2s});
    worker::Workers workers(email::NewSender(cfg), rabbitmq::Backoff([] { return 0.0; }, {period, period}),
                              io.get_executor(), retry);
    logcapture::StandardError log;
    base::log::SetFormat(base::log::Format::Json);
    auto channel = std::make_shared<StandInChannel>(log);
    amqp::Properties properties{.ContentType = "application/json"};
    if (c.attemptsSoFar) properties.Headers = amqp::Table{{"x-attempt", {*c.attemptsSoFar}}};
    channel->deliveries.push_back(amqp::Delivery{.DeliveryTag = 1, .Properties = properties, .Body = c.body});
    channel->refusePublish = c.refusePublish;
    channel->publishedBody = c.body;
    if (c.stopAsTaken) channel->onTake = [&] { workers.BeginStop(); };

    const Counts before = Counts::Now();
    bool ended = false;
    workers.Spawn(channel, 0);
    asio::co_spawn(io, stopWhenHeldThenWait(workers, c.hold == Hold::EndedByStop, ended), asio::detached);
    io.run_for(30s);
    channel->TakeLines();
    base::log::SetFormat(base::log::Format::Text);

    ASSERT_TRUE(ended) << "the worker did not end";
    std::vector<testing::Matcher<const std::string&>> expected;
    for (const std::string& entry : c.trace) expected.push_back(line(entry));
    EXPECT_THAT(channel->trace, testing::ElementsAreArray(expected));
    // One line tells how the delivery was settled, in the same words as the metrics.
    if (c.outcome.empty()) {
        EXPECT_THAT(channel->outcomes, testing::IsEmpty());
    } else {
        EXPECT_THAT(channel->outcomes, testing::ElementsAre(std::string(c.outcome)));
    }
    if (c.hold == Hold::Backoff) {
        ASSERT_TRUE(channel->taken && channel->settled);
        EXPECT_GE(*channel->settled - *channel->taken, kHeld);
    }
    const Counts after = Counts::Now();
    EXPECT_EQ(Counts::Grown(before.outcomes, after.outcomes), oneOf(c.outcome));
    EXPECT_EQ(Counts::Grown(before.failures, after.failures), oneOf(c.failure));
    EXPECT_EQ(after.settled - before.settled, c.outcome.empty() ? 0u : 1u);
    EXPECT_EQ(observe::Service().WorkersBusy.Value(), 0);
    EXPECT_EQ(observe::Service().Workers.Value(), 0);
    if (c.hold == Hold::Backoff) {
        EXPECT_DOUBLE_EQ(observe::Service().BackoffSeconds.Value(), 0.3);
    }
    if (c.outcome == "sent") {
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

}  // namespace
