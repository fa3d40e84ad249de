// Where each failed attempt sends its request, which queues a policy declares, and what a
// copy of a request carries.
#include "rabbitmq/retry.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using rabbitmq::DelayQueue;
using rabbitmq::NextStep;
using rabbitmq::RetryPolicy;

const std::vector<milliseconds> kDefault = {10s, 1min, 5min, 30min, 2h};

struct StepCase {
    const char* name;
    std::int64_t limit;
    std::vector<milliseconds> delays;
    std::int64_t attempt;  // the attempt that failed, from 1
    NextStep next;
    friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class AttemptMappingTest : public testing::TestWithParam<StepCase> {};

TEST_P(AttemptMappingTest, SendsTheFailedAttemptToItsQueue) {
    const RetryPolicy policy("email_queue", GetParam().limit, GetParam().delays);
    EXPECT_EQ(policy.AfterFailedAttempt(GetParam().attempt), GetParam().next);
}

const StepCase kSteps[] = {
    {"FirstOfFive", 5, kDefault, 1, {"email_queue.retry.10s", 10s}},
    {"SecondOfFive", 5, kDefault, 2, {"email_queue.retry.1m", 1min}},
    {"FourthOfFive", 5, kDefault, 4, {"email_queue.retry.30m", 30min}},
    {"FifthOfFiveParks", 5, kDefault, 5, {"email_queue.failed", std::nullopt}},
    {"PastTheLimitParks", 5, kDefault, 9, {"email_queue.failed", std::nullopt}},
    {"LastDelayRepeats", 10, {1s, 2s}, 7, {"email_queue.retry.2s", 2s}},
    {"E2eRunFirst", 3, {1s, 2s}, 1, {"email_queue.retry.1s", 1s}},
    {"E2eRunSecond", 3, {1s, 2s}, 2, {"email_queue.retry.2s", 2s}},
    {"E2eRunThirdParks", 3, {1s, 2s}, 3, {"email_queue.failed", std::nullopt}},
    {"LimitOneParksTheFirst", 1, kDefault, 1, {"email_queue.failed", std::nullopt}},
    {"SixtySecondsIsAMinute", 3, {60s}, 1, {"email_queue.retry.1m", 1min}},
    {"MillisecondsKeepTheirUnit", 3, {1500ms}, 1, {"email_queue.retry.1500ms", 1500ms}},
    {"AThousandAttempts", 1000, kDefault, 999, {"email_queue.retry.2h", 2h}},
};

INSTANTIATE_TEST_SUITE_P(Attempts, AttemptMappingTest, testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryPolicyTest, DeclaresEachDelayTheAttemptsUseOnce) {
    struct Case {
        std::int64_t limit;
        std::vector<milliseconds> delays;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {1, kDefault, {}},
        {2, kDefault, {"q.retry.10s"}},
        {3, {1s, 2s}, {"q.retry.1s", "q.retry.2s"}},
        {5, kDefault, {"q.retry.10s", "q.retry.1m", "q.retry.5m", "q.retry.30m"}},
        {1000, kDefault, {"q.retry.10s", "q.retry.1m", "q.retry.5m", "q.retry.30m", "q.retry.2h"}},
        {6, {1min, 60s, 2min, 1min}, {"q.retry.1m", "q.retry.2m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const RetryPolicy policy("q", c.limit, c.delays);
        std::vector<std::string> names;
        for (const DelayQueue& queue : policy.DelayQueues()) names.push_back(queue.Name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(policy.FailedQueue(), "q.failed");
    }
}

TEST(RetryPolicyTest, ADelayQueueExpiresIntoTheRequestQueue) {
    const RetryPolicy policy("email_queue", 3, {1s, 2s});
    EXPECT_EQ(policy.DelayQueueArguments(DelayQueue{"email_queue.retry.2s", 2s}),
              (amqp::Table{{"x-queue-type", {std::string("quorum")}},
                           {"x-message-ttl", {std::int64_t{2000}}},
                           {"x-dead-letter-exchange", {std::string()}},
                           {"x-dead-letter-routing-key", {std::string("email_queue")}},
                           {"x-dead-letter-strategy", {std::string("at-least-once")}},
                           {"x-overflow", {std::string("reject-publish")}}}));
    EXPECT_EQ(policy.LongestQueueName(), std::string("email_queue.retry.1s").size());
}

TEST(RetryCopyTest, KeepsTheRequestsPropertiesAndSetsTheRetryHeaders) {
    const amqp::Properties original{
        .ContentType = "application/json",
        .Headers = amqp::Table{{"trace-id", {std::string("abc")}},
                               {"x-attempt", {std::int64_t{1}}},
                               {"x-first-failed-at", {amqp::Timestamp{1000}}},
                               {"x-death", {amqp::Array{}}},
                               {"x-first-death-queue", {std::string("q.retry.1s")}},
                               {"x-last-death-reason", {std::string("expired")}}},
        .DeliveryMode = 1,
        .Expiration = "60000",
        .MessageId = "m-1",
    };
    const amqp::Properties copy = rabbitmq::RetryCopy(original, 2, "550 no such user", amqp::Timestamp{2000});
    EXPECT_EQ(copy, (amqp::Properties{
                        .ContentType = "application/json",
                        .Headers = amqp::Table{{"trace-id", {std::string("abc")}},
                                               {"x-attempt", {std::int64_t{2}}},
                                               {"x-last-error", {std::string("550 no such user")}},
                                               {"x-first-failed-at", {amqp::Timestamp{1000}}}},
                        .DeliveryMode = 2,
                        .MessageId = "m-1",
                    }));
    // The first failure stamps the time; replaying takes every retry header off again.
    const amqp::Properties first = rabbitmq::RetryCopy(amqp::Properties{}, 1, "e", amqp::Timestamp{2000});
    EXPECT_EQ(rabbitmq::FirstFailedAt(first), amqp::Timestamp{2000});
    EXPECT_EQ(rabbitmq::ForReplay(first), (amqp::Properties{.DeliveryMode = 2}));
    EXPECT_EQ(rabbitmq::ForReplay(copy).Headers, (amqp::Table{{"trace-id", {std::string("abc")}}}));
}

TEST(RetryCopyTest, ALongErrorIsCutOnACharacterBoundary) {
    const std::string error = std::string(999, 'a') + "\xc3\xa9" + std::string(10, 'b');
    const amqp::Properties copy = rabbitmq::RetryCopy({}, 1, error, amqp::Timestamp{1});
    const auto* text = std::get_if<std::string>(&amqp::Find(*copy.Headers, "x-last-error")->Value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, std::string(999, 'a'));
}

TEST(AttemptsSoFarTest, ReadsAnyIntegerTypeAndNothingElse) {
    const std::pair<amqp::FieldValue, std::int64_t> cases[] = {
        {{std::int64_t{3}}, 3},      {{std::int32_t{3}}, 3},       {{std::uint8_t{3}}, 3},
        {{std::int16_t{-4}}, 0},     {{std::string("3")}, 0},      {{true}, 0},
        {{std::uint32_t{4000000000u}}, 1000000},
    };
    for (const auto& [value, attempts] : cases) {
        EXPECT_EQ(rabbitmq::AttemptsSoFar(amqp::Properties{.Headers = amqp::Table{{"x-attempt", value}}}), attempts);
    }
    EXPECT_EQ(rabbitmq::AttemptsSoFar(amqp::Properties{}), 0);
}

}  // namespace
