// The client against the scripted server over loopback: what reached the server, and
// what the submission returned.
#include "smtp/client.hpp"
#include "base/host_port.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>

#include "smtp/failure.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using smtptest::Behaviour;
using smtptest::Rule;
using smtptest::Script;

constexpr std::string_view kMessage = "Subject: hello\r\n\r\n.leading dot\nbare LF\r\nlast line without end";
constexpr std::string_view kContent = "Subject: hello\r\n\r\n.leading dot\r\nbare LF\r\nlast line without end\r\n";
const std::string kAuth = "AUTH PLAIN AHVzZXIAcGFzcw==";

struct Envelope {
    std::string host = "127.0.0.1";  // in the server address and in the credentials
    std::string from = "from@x.test";
    std::string to = "to@y.test";
};

base::Status submit(const std::string& address, const Envelope& envelope, const smtp::TimeLimits& limits = {}) {
    const std::array<std::string_view, 1> recipients = {envelope.to};
    const std::array<std::string_view, 1> message = {kMessage};
    const base::HostPort server = base::ParseHostPort(address).value();
    const smtp::Submission submission{{server.Host, server.Port, address}, {"", "user", "pass", envelope.host},
                                      envelope.from, recipients, message};
    asio::io_context io;
    std::optional<base::Status> result;
    asio::co_spawn(io, smtp::SendMail(submission, limits), [&](std::exception_ptr, base::Status status) {
        result = std::move(status);
    });
    io.run();
    return result.value_or(base::Fail("the submission never finished"));
}

// The server's address with the envelope's host in place of 127.0.0.1.
std::string addressOf(const smtptest::ScriptedSmtpServer& server, const Envelope& envelope) {
    return envelope.host + ":" + std::to_string(server.Port());
}

struct ClientCase {
    const char* name;
    Script script;
    std::vector<std::string> commands;  // what the server received, in order
    std::string result;                 // the error text, empty for success
    bool delivered = false;             // the whole message reached the server
    Envelope envelope = {};
    bool connects = true;
    smtp::TimeLimits limits = {};
    friend void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }
};

Script with(std::vector<Rule> rules, std::vector<std::string> extensions = {"8BITMIME", "AUTH PLAIN"}) {
    Script script;
    script.rules = std::move(rules);
    script.extensions = std::move(extensions);
    return script;
}

const std::vector<std::string> kFullDialogue = {"EHLO localhost", kAuth, "MAIL FROM:<from@x.test>",
                                                "RCPT TO:<to@y.test>", "DATA", "QUIT"};

// The dialogue's rules (what is sent after which reply, the error texts) are the session's,
// tested in session_test.cpp without a socket. These rows prove the wiring: the bytes reach
// the server, a reply read over several lines, and what the socket does (closed, reset,
// silent) reaching the session as the failure it is.
const std::vector<ClientCase> kCases = {
    {"PlainToLoopbackWithAuth", with({}), kFullDialogue, "", true},
    {"MultiLineRefusal",
     with({{.verb = "MAIL", .reply = "550-5.7.1 sender refused\n550 5.7.1 see policy"}}),
     {"EHLO localhost", kAuth, "MAIL FROM:<from@x.test>", "QUIT"},
     "550 5.7.1 sender refused\n5.7.1 see policy"},
    {"RefusedRecipientThenQuit",
     with({{.verb = "RCPT", .reply = "550 5.1.1 no such user"}}),
     {"EHLO localhost", kAuth, "MAIL FROM:<from@x.test>", "RCPT TO:<to@y.test>", "QUIT"},
     "550 5.1.1 no such user"},
    {"RefusedEndOfDataThenQuit",
     with({{.verb = ".", .reply = "451 4.3.0 try later"}}),
     kFullDialogue,
     "451 4.3.0 try later",
     true},
    // The refusal stays the result when QUIT finds the connection gone.
    {"RefusedRecipientQuitDropped",
     with({{.verb = "RCPT", .reply = "550 5.1.1 no such user"}, {.verb = "QUIT", .behaviour = Behaviour::Drop}}),
     {"EHLO localhost", kAuth, "MAIL FROM:<from@x.test>", "RCPT TO:<to@y.test>", "QUIT"},
     "550 5.1.1 no such user"},
    // A reply over the size limit ends the connection: the bytes behind it are never read
    // as the answer to HELO, which would carry the message on without AUTH.
    {"OverlongEhloReplyEndsTheConnection",
     with({{.verb = "EHLO", .reply = "250-" + std::string(70000, 'a') + "\n250 AUTH PLAIN", .injected = "250 ok\r\n"}}),
     {"EHLO localhost"},
     "smtp: reply longer than 65536 bytes"},
    {"MalformedEhloReplyEndsTheConnection",
     with({{.verb = "EHLO", .reply = "25", .injected = "250 ok\r\n"}}),
     {"EHLO localhost"},
     "short response: 25"},
    // Once the end of the data has its 250 the message is delivered: nothing QUIT meets
    // fails the submission, or the caller would send the message again.
    {"QuitDroppedStillSent", with({{.verb = "QUIT", .behaviour = Behaviour::Drop}}), kFullDialogue, "", true},
    {"QuitResetStillSent", with({{.verb = "QUIT", .behaviour = Behaviour::Reset}}), kFullDialogue, "", true},
    {"QuitNeverAnsweredStillSent", with({{.verb = "QUIT", .behaviour = Behaviour::Silence}}), kFullDialogue, "",
     true, {}, true, {.Command = std::chrono::seconds(2)}},
    {"DroppedBeforeGreeting", with({{.verb = "GREETING", .behaviour = Behaviour::Drop}}), {}, "End of file"},
};

class ClientTest : public testing::TestWithParam<ClientCase> {};

TEST_P(ClientTest, Dialogue) {
    const ClientCase& c = GetParam();
    smtptest::ScriptedSmtpServer server(c.script);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();

    const auto result = submit(addressOf(server, c.envelope), c.envelope, c.limits);
    if (c.result.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().Message();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Message(), c.result);
    }

    ASSERT_TRUE(server.WaitForClosedSessions(c.connects ? 1 : 0, 5s));
    const auto sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), c.connects ? 1u : 0u);
    if (!c.connects) return;
    EXPECT_EQ(sessions[0].commands, c.commands);
    ASSERT_EQ(sessions[0].messages.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
        EXPECT_EQ(sessions[0].messages[0].Content(), kContent);
    }
}

INSTANTIATE_TEST_SUITE_P(Dialogues, ClientTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientData, DotsAreStuffedOnTheWire) {
    smtptest::ScriptedSmtpServer server(Script{});
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(submit(server.Address(), {}).has_value());
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rawData, "Subject: hello\r\n\r\n..leading dot\r\nbare LF\r\nlast line without end\r\n.\r\n");
}

TEST(ClientTimeLimits, SilentGreetingTimesOut) {
    smtptest::ScriptedSmtpServer server(with({{.verb = "GREETING", .behaviour = Behaviour::Silence}}));
    smtp::TimeLimits limits;
    limits.Greeting = 200ms;
    const auto result = submit(server.Address(), {}, limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "smtp: timed out after 200ms waiting for the server's reply");
    EXPECT_EQ(result.error().Class(), base::ErrorClass::Timeout);
    EXPECT_EQ(result.error().Stage(), smtp::stage::kGreeting);
    EXPECT_TRUE(server.WaitForClosedSessions(1, 5s));
}

// The reply to the final dot has its own, longer limit; when it expires the message has
// reached the server although the submission failed.
TEST(ClientTimeLimits, HeldReplyToFinalDotTimesOut) {
    smtptest::ScriptedSmtpServer server(with({{.verb = ".", .behaviour = Behaviour::Hold}}));
    smtp::TimeLimits limits;
    limits.Command = 5s;
    limits.DataEnd = 300ms;
    const auto result = submit(server.Address(), {}, limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "smtp: timed out after 300ms waiting for the server's reply");
    EXPECT_EQ(result.error().Class(), base::ErrorClass::Timeout);
    EXPECT_EQ(result.error().Stage(), smtp::stage::kData);
    EXPECT_EQ(server.Messages().size(), 1u);
    server.ReleaseHeld();
    EXPECT_TRUE(server.WaitForClosedSessions(1, 5s));
    EXPECT_EQ(server.Sessions()[0].commands.back(), "DATA");
}

// The short limit of the connect is over once connected: the greeting has its own,
// longer one, and a greeting that comes after the first has run out must still be taken.
TEST(ClientTimeLimits, LongerLimitReplacesAShorterOneThatRanOut) {
    smtptest::ScriptedSmtpServer server(
        with({{.verb = "GREETING", .reply = "220 late but here", .behaviour = Behaviour::Hold}}));
    smtp::TimeLimits limits;
    limits.Connect = 100ms;
    limits.Greeting = 10s;
    std::thread releaser([&server] {
        std::this_thread::sleep_for(400ms);
        server.ReleaseHeld();
    });
    const auto result = submit(server.Address(), {}, limits);
    releaser.join();
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(ClientConnect, RefusedConnectionIsTheNetworkError) {
    unsigned short port = 0;
    {
        smtptest::ScriptedSmtpServer closed(Script{});
        port = closed.Port();
    }
    const auto result = submit("127.0.0.1:" + std::to_string(port), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_EQ(result.error().Class(), base::ErrorClass::Network);
    EXPECT_EQ(result.error().Stage(), smtp::stage::kConnect);
}

TEST(ClientConnect, UnresolvableHostFails) {
    const auto result = submit("host.invalid:25", {.host = "host.invalid"});
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().Message().empty());
    EXPECT_EQ(result.error().Class(), base::ErrorClass::Network);
    EXPECT_EQ(result.error().Stage(), smtp::stage::kConnect);
}

// Many submissions share one thread: none blocks another.
TEST(ClientConcurrency, ManySubmissionsOnOneThread) {
    smtptest::ScriptedSmtpServer server(Script{});
    ASSERT_TRUE(server.Started());
    const std::string address = server.Address();
    const std::array<std::string_view, 1> recipients = {"to@y.test"};
    const std::array<std::string_view, 1> message = {kMessage};
    const smtp::Submission submission{{"127.0.0.1", server.Port(), address}, {"", "user", "pass", "127.0.0.1"},
                                      "from@x.test", recipients, message};
    asio::io_context io;
    int succeeded = 0;
    constexpr int kSubmissions = 50;
    for (int i = 0; i < kSubmissions; ++i) {
        asio::co_spawn(io, smtp::SendMail(submission), [&](std::exception_ptr, base::Status status) {
            if (status) ++succeeded;
        });
    }
    io.run();
    EXPECT_EQ(succeeded, kSubmissions);
    EXPECT_TRUE(server.WaitForMessages(kSubmissions, 5s));
}

}  // namespace

namespace {

// A stop while the server keeps the client waiting: before the final dot the submission
// is abandoned at once, whatever it waits for; once the dot is out its reply is awaited.
struct StopCase {
    const char* name;
    Rule stall;           // what the server does not answer
    std::string reached;  // the last command the server has when the stop comes; empty: just connected;
                          // ".": the whole message with its final dot
    std::string result;   // the submission's error; empty: sent
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ClientStopTest : public testing::TestWithParam<StopCase> {};

TEST_P(ClientStopTest, AbandonsBeforeTheFinalDotOnly) {
    const StopCase& c = GetParam();
    smtptest::ScriptedSmtpServer server(with({c.stall}));
    const Envelope envelope;
    const std::array<std::string_view, 1> recipients = {envelope.to};
    const std::array<std::string_view, 1> message = {kMessage};
    const std::string address = server.Address();
    const smtp::Submission submission{{envelope.host, server.Port(), address}, {"", "user", "pass", envelope.host},
                                      envelope.from, recipients, message};
    asio::io_context io;
    smtp::StopSignal stop;
    std::optional<base::Status> result;
    asio::co_spawn(io, smtp::SendMail(submission, {}, &stop),
                   [&](std::exception_ptr, base::Status status) { result = std::move(status); });
    // The stop comes once the server holds the client where the row says.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            for (;;) {
                const auto sessions = server.Sessions();
                const bool there = !sessions.empty() &&
                                   (c.reached.empty() ||
                                    (c.reached == "." ? !server.Messages().empty()
                                                      : !sessions[0].commands.empty() &&
                                                            sessions[0].commands.back() == c.reached));
                if (there) break;
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            stop.Trigger();
            // A held reply to the final dot is let go only after the stop.
            if (c.stall.behaviour == Behaviour::Hold) server.ReleaseHeld();
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(result);
    if (c.result.empty()) {
        EXPECT_TRUE(result->has_value()) << result->error().Message();
        EXPECT_EQ(server.Messages().size(), 1u);
    } else {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().Message(), c.result);
        EXPECT_EQ(result->error().Class(), base::ErrorClass::Abandoned);
        EXPECT_TRUE(server.Messages().empty());
    }
    EXPECT_TRUE(server.WaitForClosedSessions(1, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ClientStopTest,
    testing::Values(
        StopCase{"InTheGreeting", {.verb = "GREETING", .behaviour = Behaviour::Silence}, "", "smtp: abandoned at stop"},
        StopCase{"AtEhlo", {.verb = "EHLO", .behaviour = Behaviour::Silence}, "EHLO localhost",
                 "smtp: abandoned at stop"},
        StopCase{"AtRcpt", {.verb = "RCPT", .behaviour = Behaviour::Silence}, "RCPT TO:<to@y.test>",
                 "smtp: abandoned at stop"},
        StopCase{"AtData", {.verb = "DATA", .behaviour = Behaviour::Silence}, "DATA", "smtp: abandoned at stop"},
        StopCase{"AwaitingTheFinalDotsReply", {.verb = ".", .reply = "250 2.0.0 queued", .behaviour = Behaviour::Hold},
                 ".", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
