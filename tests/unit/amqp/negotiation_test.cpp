// The pure rules of the opening: tuning, mechanism choice and responses, error texts,
// consumer tags, and the heartbeat clock.
#include <gtest/gtest.h>

#include "amqp/consumer_tag.hpp"
#include "amqp/error.hpp"
#include "amqp/heartbeat.hpp"
#include "amqp/sasl.hpp"
#include "amqp/tuning.hpp"
#include "wire_helpers.hpp"

namespace amqp {
namespace {

using namespace std::chrono_literals;
using test::Hex;

struct TuningCase {
    const char* name;
    method::ConnectionTune broker;
    std::uint16_t clientChannelMax;
    std::chrono::seconds clientHeartbeat;
    Tuning expected;
    friend void PrintTo(const TuningCase& c, std::ostream* os) { *os << c.name; }
};

class TuningTest : public testing::TestWithParam<TuningCase> {};

TEST_P(TuningTest, SettlesAsTheRuleSays) {
    const auto& c = GetParam();
    EXPECT_EQ(Negotiate(c.broker, c.clientChannelMax, c.clientHeartbeat), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, TuningTest,
    testing::Values(TuningCase{"NoParametersAgainst2047And60", {2047, 131072, 60}, 0, 10s, {2047, 131072, 10}},
                    TuningCase{"BrokerHeartbeat0StillGets10", {2047, 131072, 0}, 0, 10s, {2047, 131072, 10}},
                    TuningCase{"Heartbeat30Against60", {2047, 131072, 60}, 0, 30s, {2047, 131072, 30}},
                    TuningCase{"Heartbeat0TakesTheBrokers60", {2047, 131072, 60}, 0, 0s, {2047, 131072, 60}},
                    TuningCase{"BothHeartbeats0", {2047, 131072, 0}, 0, 0s, {2047, 131072, 0}},
                    TuningCase{"BrokerChannelMax0Gives2047", {0, 131072, 60}, 0, 10s, {2047, 131072, 10}},
                    TuningCase{"ChannelMax100Against2047", {2047, 131072, 60}, 100, 10s, {100, 131072, 10}},
                    TuningCase{"ClientChannelMaxAgainstBroker0", {0, 131072, 60}, 100, 10s, {100, 131072, 10}},
                    TuningCase{"BrokerFrameMax0IsTakenAsNoLimit", {2047, 0, 60}, 0, 10s, {2047, 0, 10}},
                    TuningCase{"HeartbeatBeyondTheFieldIsItsLargest", {2047, 131072, 0}, 0, 100000s,
                               {2047, 131072, 65535}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MechanismCase {
    const char* name;
    std::vector<AuthMechanism> offered;
    const char* brokerList;
    std::optional<AuthMechanism> chosen;
    friend void PrintTo(const MechanismCase& c, std::ostream* os) { *os << c.name; }
};

class MechanismChoiceTest : public testing::TestWithParam<MechanismCase> {};

TEST_P(MechanismChoiceTest, TakesOurFirstThatTheBrokerLists) {
    EXPECT_EQ(ChooseMechanism(GetParam().offered, GetParam().brokerList), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, MechanismChoiceTest,
    testing::Values(
        MechanismCase{"PlainAlone", {AuthMechanism::Plain}, "PLAIN AMQPLAIN", AuthMechanism::Plain},
        MechanismCase{"OurOrderNotTheBrokers", {AuthMechanism::AMQPlain, AuthMechanism::Plain}, "PLAIN AMQPLAIN",
                      AuthMechanism::AMQPlain},
        MechanismCase{"FallsBackWhenTheFirstIsNotListed", {AuthMechanism::AMQPlain, AuthMechanism::Plain}, "PLAIN",
                      AuthMechanism::Plain},
        MechanismCase{"WholeNamesOnly", {AuthMechanism::Plain}, "XPLAIN PLAINX", std::nullopt},
        MechanismCase{"NoneShared", {AuthMechanism::External}, "PLAIN AMQPLAIN", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SaslResponseTest, EachMechanismsBytes) {
    EXPECT_EQ(SaslResponse(AuthMechanism::Plain, "user", "pa:ss"), std::string("\0user\0pa:ss", 11));
    EXPECT_EQ(SaslResponse(AuthMechanism::AMQPlain, "user", "pass"),
              Hex("05 4c4f47494e 53 00000004 75736572 08 50415353574f5244 53 00000004 70617373"));
    EXPECT_EQ(SaslResponse(AuthMechanism::External, "user", "pass"), Hex("002A002A"));
}

TEST(ErrorTextTest, CodeAndQuotedReason) {
    EXPECT_EQ((Error{403, "no access to this vhost"}).Text(), R"(Exception (403) Reason: "no access to this vhost")");
    EXPECT_EQ((Error{406, "say \"x\"\n"}).Text(), R"(Exception (406) Reason: "say \"x\"\n")");
    EXPECT_EQ(NotOpen().ToError().Message(), R"(Exception (504) Reason: "channel/connection is not open")");
}

TEST(ErrorTextTest, TheReplyCodeTravelsBesideTheText) {
    const base::Error refused = Error{406, "PRECONDITION_FAILED"}.ToError();
    EXPECT_EQ(refused.ReplyCode(), 406);
    // Wrapped on the way up, it keeps the code.
    EXPECT_EQ(base::Wrap("declare queue", refused).ReplyCode(), 406);
    EXPECT_EQ(base::Wrap("declare queue", refused).Message(),
              R"(declare queue: Exception (406) Reason: "PRECONDITION_FAILED")");
}

struct TagCase {
    const char* name;
    std::string command;
    std::uint64_t sequence;
    std::string expected;
    friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }
};

class ConsumerTagTest : public testing::TestWithParam<TagCase> {};

TEST_P(ConsumerTagTest, Builds) {
    EXPECT_EQ(ConsumerTag(GetParam().command, GetParam().sequence), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, ConsumerTagTest,
    testing::Values(TagCase{"ProgramAsInvoked", "./email-service", 1, "ctag-./email-service-1"},
                    TagCase{"LaterConsumer", "svc", 12, "ctag-svc-12"},
                    TagCase{"ExactlyFitsAShortString", std::string(248, 'n'), 1, "ctag-" + std::string(248, 'n') + "-1"},
                    TagCase{"OneByteTooLong", std::string(249, 'n'), 1, "ctag-amqp-client-1"},
                    TagCase{"NoProgramName", "", 3, "ctag-amqp-client-3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsumerTagTest, TheProcessSequenceGrowsByOne) {
    const std::string first = NextConsumerTag();
    const std::string second = NextConsumerTag();
    const auto number = [](const std::string& tag) { return std::stoull(tag.substr(tag.rfind('-') + 1)); };
    EXPECT_EQ(number(second), number(first) + 1);
    EXPECT_EQ(first.substr(0, first.rfind('-')), second.substr(0, second.rfind('-')));
}

struct ClockCase {
    const char* name;
    std::chrono::seconds interval;
    std::chrono::milliseconds sinceSent;
    std::chrono::milliseconds sinceReceived;
    bool send;
    bool lost;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class HeartbeatClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(HeartbeatClockTest, DecidesAtTheBoundaries) {
    const auto& c = GetParam();
    const auto start = HeartbeatClock::Clock::time_point{} + 1h;
    const auto now = start + std::max(c.sinceSent, c.sinceReceived);
    HeartbeatClock clock(c.interval, start);
    clock.FrameSent(now - c.sinceSent);
    clock.FrameReceived(now - c.sinceReceived);
    EXPECT_EQ(clock.ShouldSend(now), c.send);
    EXPECT_EQ(clock.BrokerLost(now), c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, HeartbeatClockTest,
    testing::Values(ClockCase{"TenSecondsNotYetDueAtFour", 10s, 4000ms, 0ms, false, false},
                    ClockCase{"TenSecondsDueJustPastFour", 10s, 4001ms, 0ms, true, false},
                    ClockCase{"BrokerHeardJustInTime", 10s, 0ms, 14999ms, false, false},
                    ClockCase{"BrokerSilentForThreeHalves", 10s, 0ms, 15000ms, false, true},
                    ClockCase{"OneSecondSendsAtEveryLook", 1s, 0ms, 0ms, true, false},
                    ClockCase{"OneSecondLostAfterOneAndAHalf", 1s, 0ms, 1500ms, true, true},
                    ClockCase{"ZeroDisablesBoth", 0s, 3600000ms, 3600000ms, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace amqp
