// The opening handshake as a scripted conversation: what the broker says, what we must
// answer, and what each failure reads as in each phase.
#include "amqp/opening.hpp"

#include <gtest/gtest.h>

#include "amqp/client_properties.hpp"
#include "amqp/error.hpp"
#include "amqp/sasl.hpp"
#include "wire_helpers.hpp"

namespace amqp {
namespace {

using namespace method;
using test::MethodFrame;
using test::MethodsIn;
using test::Sent;

const ConnectionStart kStart{.ServerProperties = {}, .Mechanisms = "AMQPLAIN PLAIN", .Locales = "en_US"};
const ConnectionTune kTune{.ChannelMax = 2047, .FrameMax = 131072, .Heartbeat = 60};

OpeningSettings settings(std::vector<AuthMechanism> mechanisms = {AuthMechanism::Plain}) {
    return OpeningSettings{.Username = "user", .Password = "secret", .Vhost = "/vh", .Mechanisms = std::move(mechanisms),
                           .ChannelMax = 0, .Heartbeat = std::chrono::seconds(10), .Locale = "en_US"};
}

// Feeds one broker method and returns what we wrote in answer.
std::vector<Sent> answer(Opening& opening, const Method& method, bool expectOpen = false) {
    std::string out;
    auto step = opening.OnFrame(MethodFrame(0, method), out);
    EXPECT_TRUE(step) << step.error().Message();
    if (step) {
        EXPECT_EQ(*step, expectOpen);
    }
    return MethodsIn(out);
}

TEST(OpeningTest, TheWholeConversation) {
    Opening opening(settings());
    EXPECT_EQ(opening.Begin(), std::string_view("AMQP\x00\x00\x09\x01", 8));

    const auto startOk = answer(opening, kStart);
    ASSERT_EQ(startOk.size(), 1u);
    EXPECT_EQ(startOk[0], (Sent{0, ConnectionStartOk{.ClientProperties = ClientProperties(), .Mechanism = "PLAIN",
                                                     .Response = std::string("\0user\0secret", 12),
                                                     .Locale = "en_US"}}));

    const auto tuneOkAndOpen = answer(opening, kTune);
    ASSERT_EQ(tuneOkAndOpen.size(), 2u);
    EXPECT_EQ(tuneOkAndOpen[0], (Sent{0, ConnectionTuneOk{.ChannelMax = 2047, .FrameMax = 131072, .Heartbeat = 10}}));
    EXPECT_EQ(tuneOkAndOpen[1], (Sent{0, ConnectionOpen{.VirtualHost = "/vh"}}));

    // Heartbeats may come before open-ok; they change nothing.
    std::string out;
    EXPECT_EQ(opening.OnFrame(Frame{FrameType::Heartbeat, 0, ""}, out), false);
    EXPECT_TRUE(out.empty());

    EXPECT_TRUE(answer(opening, ConnectionOpenOk{}, true).empty());
    EXPECT_EQ(opening.CurrentPhase(), Opening::Phase::Open);
    EXPECT_EQ(opening.Tuned(), (Tuning{2047, 131072, 10}));
}

TEST(OpeningTest, AmqplainWhenWeOfferItFirst) {
    Opening opening(settings({AuthMechanism::AMQPlain, AuthMechanism::Plain}));
    const auto startOk = answer(opening, kStart);
    ASSERT_EQ(startOk.size(), 1u);
    const auto& sent = std::get<ConnectionStartOk>(startOk[0].Message);
    EXPECT_EQ(sent.Mechanism, "AMQPLAIN");
    EXPECT_EQ(sent.Response, SaslResponse(AuthMechanism::AMQPlain, "user", "secret"));
}

struct FailureCase {
    const char* name;
    int answeredSteps;  // broker methods answered before the failure: start, tune
    const char* error;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Brings a fresh opening through the first `steps` broker methods.
Opening openedThrough(int steps) {
    Opening opening(settings());
    if (steps >= 1) answer(opening, kStart);
    if (steps >= 2) answer(opening, kTune);
    return opening;
}

class OpeningFailureTest : public testing::TestWithParam<FailureCase> {};

// The broker refuses by closing the connection; what we report depends only on the phase.
TEST_P(OpeningFailureTest, BrokerCloseInPhase) {
    Opening opening = openedThrough(GetParam().answeredSteps);
    std::string out;
    auto step = opening.OnFrame(
        MethodFrame(0, ConnectionClose{.ReplyCode = 530, .ReplyText = "NOT_ALLOWED", .FailingClassId = 10,
                                       .FailingMethodId = 40}),
        out);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().Message(), GetParam().error);
    EXPECT_EQ(opening.CurrentPhase(), Opening::Phase::Failed);
}

// The socket fails instead; before start it is the I/O error itself.
TEST_P(OpeningFailureTest, TransportFailureInPhase) {
    const Opening opening = openedThrough(GetParam().answeredSteps);
    const base::Error eof = Error{kFrameError, "EOF"}.ToError();
    const std::string expected = GetParam().answeredSteps == 0 ? eof.Message() : GetParam().error;
    EXPECT_EQ(opening.FailureFor(eof).Message(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, OpeningFailureTest,
    testing::Values(FailureCase{"BeforeStart", 0, R"(Exception (503) Reason: "unexpected command received")"},
                    FailureCase{"AfterStartOk", 1, R"(Exception (403) Reason: "username or password not allowed")"},
                    FailureCase{"AfterOpen", 2, R"(Exception (403) Reason: "no access to this vhost")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpeningTest, NoSharedMechanismIsRefusedBeforeAnyCredentialLeaves) {
    Opening opening(settings({AuthMechanism::External}));
    std::string out;
    auto step = opening.OnFrame(MethodFrame(0, kStart), out);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().Message(), R"(Exception (403) Reason: "SASL could not negotiate a shared mechanism")");
    EXPECT_TRUE(out.empty());
}

TEST(OpeningTest, AVhostTooLongForItsFieldIsRefusedNotCut) {
    OpeningSettings longVhost = settings();
    longVhost.Vhost = std::string(256, 'v');
    Opening opening(std::move(longVhost));
    answer(opening, kStart);
    std::string out;
    auto step = opening.OnFrame(MethodFrame(0, kTune), out);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().Message(), R"(Exception (403) Reason: "no access to this vhost")");
}

}  // namespace
}  // namespace amqp
