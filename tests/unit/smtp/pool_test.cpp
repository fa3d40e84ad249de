// Connections kept between messages, against the scripted server over loopback: reuse,
// the limits that close a connection, and the server's closes between messages.
#include "smtp/pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using smtptest::Behaviour;
using smtptest::Rule;
using smtptest::Script;

constexpr std::string_view kMessage = "Subject: hello\r\n\r\nbody\r\n";

const std::vector<std::string> kOpening = {"EHLO localhost", "AUTH PLAIN AHVzZXIAcGFzcw=="};
const std::vector<std::string> kEnvelope = {"MAIL FROM:<from@x.test>", "RCPT TO:<to@y.test>", "DATA"};

using Sessions = std::vector<std::vector<std::string>>;

// The commands of a connection that opened, carried `messages` envelopes and, with
// `quit`, ended with QUIT.
std::vector<std::string> dialogue(int messages, bool quit) {
    std::vector<std::string> commands = kOpening;
    for (int i = 0; i < messages; ++i) commands.insert(commands.end(), kEnvelope.begin(), kEnvelope.end());
    if (quit) commands.emplace_back("QUIT");
    return commands;
}

Script with(std::vector<Rule> rules, std::vector<std::string> extensions = {"8BITMIME", "AUTH PLAIN"}) {
    Script script;
    script.rules = std::move(rules);
    script.extensions = std::move(extensions);
    return script;
}

// One pool on one io_context; messages go out one after the other, or several at once.
class PoolTest : public testing::Test {
protected:
    void start(const Script& script, smtp::KeepAlive keep = {}) {
        server_.emplace(script);
        ASSERT_TRUE(server_->Started()) << server_->Started().error().Message();
        address_ = server_->Address();
        pool_ = std::make_shared<smtp::ConnectionPool>(
            keep, smtp::TimeLimits{}, [this](std::string_view line) { notes_.emplace_back(line); }, &stop_);
    }

    // Sends `count` messages at once and runs the io until every one is done (idle
    // connections stay, with their timers).
    std::vector<base::Status> sendAtOnce(int count) {
        std::vector<std::optional<base::Status>> results(static_cast<std::size_t>(count));
        int done = 0;
        for (auto& result : results) {
            asio::co_spawn(io_, pool_->Send(submission()), [&result, &done](std::exception_ptr, base::Status status) {
                result = std::move(status);
                ++done;
            });
        }
        while (done < count && io_.run_one() != 0) {
        }
        std::vector<base::Status> statuses;
        for (auto& result : results) statuses.push_back(result.value_or(base::Fail("never finished")));
        return statuses;
    }

    base::Status sendOne() { return sendAtOnce(1).front(); }

    void close() {
        bool closed = false;
        asio::co_spawn(io_, pool_->Close(), [&closed](std::exception_ptr) { closed = true; });
        while (!closed && io_.run_one() != 0) {
        }
        EXPECT_TRUE(closed);
    }

    Sessions commandsBySession() const {
        Sessions all;
        for (const auto& session : server_->Sessions()) all.push_back(session.commands);
        return all;
    }

    smtp::Submission submission() {
        return {{"127.0.0.1", server_->Port(), address_}, {"", "user", "pass", "127.0.0.1"}, "from@x.test",
                recipients_, message_};
    }

    asio::io_context io_;
    std::optional<smtptest::ScriptedSmtpServer> server_;
    std::string address_;
    const std::array<std::string_view, 1> recipients_ = {"to@y.test"};
    const std::array<std::string_view, 1> message_ = {kMessage};
    smtp::StopSignal stop_;  // declared before the pool, which refers to it
    std::shared_ptr<smtp::ConnectionPool> pool_;
    std::vector<std::string> notes_;
};

TEST_F(PoolTest, MessagesShareOneConnectionUntilClose) {
    start(with({}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendOne().has_value());
    EXPECT_EQ(pool_->Idle(), 1u);
    close();
    ASSERT_TRUE(server_->WaitForClosedSessions(1, 10s));
    EXPECT_EQ(commandsBySession(), Sessions{dialogue(3, true)});
    EXPECT_EQ(server_->Messages().size(), 3u);
    EXPECT_EQ(notes_, (std::vector<std::string>{"SMTP connection opened to " + address_,
                                                "SMTP connections closed at stop: 1"}));
}

// A stop while a kept connection waits on the server abandons the message, and the pool
// opens no new connection for it; later messages are abandoned before they connect.
TEST_F(PoolTest, StopAbandonsTheMessageOnAKeptConnection) {
    start(with({{.verb = "RCPT", .occurrence = 2, .behaviour = Behaviour::Silence}}));
    ASSERT_TRUE(sendOne().has_value());
    std::optional<base::Status> result;
    asio::co_spawn(io_, pool_->Send(submission()), [&result](std::exception_ptr, base::Status status) {
        result = std::move(status);
    });
    while (server_->Sessions().at(0).commands.size() < kOpening.size() + 2 * kEnvelope.size() - 1) io_.run_one_for(10ms);
    stop_.Trigger();
    while (!result && io_.run_one() != 0) {
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().Class(), base::ErrorClass::Abandoned);
    io_.restart();  // it may have run out of work: the connection is gone
    const base::Status later = sendOne();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().Message(), "smtp: abandoned at stop");
    io_.restart();
    close();
    EXPECT_EQ(server_->Sessions().size(), 1u);
    EXPECT_EQ(server_->Messages().size(), 1u);
}

TEST_F(PoolTest, PipeliningCarriesTheSameCommands) {
    start(with({}, {"PIPELINING", "8BITMIME", "AUTH PLAIN"}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sendOne().has_value());
    close();
    ASSERT_TRUE(server_->WaitForClosedSessions(1, 10s));
    EXPECT_EQ(commandsBySession(), Sessions{dialogue(2, true)});
    EXPECT_EQ(server_->Messages().size(), 2u);
}

TEST_F(PoolTest, QuitAfterTheMessageLimit) {
    start(with({}), {.MaxMessages = 2});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendOne().has_value());
    close();
    ASSERT_TRUE(server_->WaitForClosedSessions(2, 10s));
    EXPECT_EQ(commandsBySession(), (Sessions{dialogue(2, true), dialogue(1, true)}));
    EXPECT_EQ(notes_[1], "SMTP connection closed after 2 messages");
}

TEST_F(PoolTest, QuitWhenIdle) {
    start(with({}), {.Idle = 10ms});
    ASSERT_TRUE(sendOne().has_value());
    io_.run();  // until the idle connection has left: nothing else is pending
    EXPECT_EQ(pool_->Idle(), 0u);
    ASSERT_TRUE(server_->WaitForClosedSessions(1, 10s));
    EXPECT_EQ(commandsBySession(), Sessions{dialogue(1, true)});
    EXPECT_EQ(notes_, std::vector<std::string>{"SMTP connection opened to " + address_});  // idleness is not logged
}

// The server ends the connection between two messages: the second goes on a new one,
// and nobody learns of it but the server.
struct ServerCloseCase {
    const char* name;
    Rule rule;
    std::vector<std::string> firstConnection;
    std::vector<std::string> secondConnection = dialogue(1, true);
    friend void PrintTo(const ServerCloseCase& c, std::ostream* os) { *os << c.name; }
};

class PoolServerCloseTest : public PoolTest, public testing::WithParamInterface<ServerCloseCase> {};

TEST_P(PoolServerCloseTest, NextMessageGoesOnANewConnection) {
    start(with({GetParam().rule}));
    ASSERT_TRUE(sendOne().has_value());
    ASSERT_TRUE(sendOne().has_value());
    close();
    ASSERT_TRUE(server_->WaitForClosedSessions(2, 10s));
    EXPECT_EQ(commandsBySession(), (Sessions{GetParam().firstConnection, GetParam().secondConnection}));
    EXPECT_EQ(server_->Messages().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Closes, PoolServerCloseTest,
    testing::Values(
        // The rule holds for every connection: the second too is closed before the stop.
        ServerCloseCase{"ClosedWhileIdle", {.verb = ".", .occurrence = 1, .reply = "250 ok", .closeAfter = true},
                        dialogue(1, false), dialogue(1, false)},
        ServerCloseCase{"ResetAtMail", {.verb = "MAIL", .occurrence = 2, .behaviour = Behaviour::Reset},
                        [] {
                            auto commands = dialogue(1, false);
                            commands.push_back(kEnvelope[0]);
                            return commands;
                        }()},
        ServerCloseCase{"ClosingChannelAtMail", {.verb = "MAIL", .occurrence = 2, .reply = "421 4.4.2 idle too long"},
                        [] {
                            auto commands = dialogue(1, false);
                            commands.push_back(kEnvelope[0]);
                            return commands;
                        }()}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply to the final dot is lost: the message may have been taken, so the send fails
// (the caller requeues it), and the next message opens a new connection.
TEST_F(PoolTest, CutAfterTheFinalDotFailsThatMessageOnly) {
    start(with({{.verb = ".", .occurrence = 2, .behaviour = Behaviour::Drop}}));
    ASSERT_TRUE(sendOne().has_value());
    EXPECT_FALSE(sendOne().has_value());
    ASSERT_TRUE(sendOne().has_value());
    close();
    ASSERT_TRUE(server_->WaitForClosedSessions(2, 10s));
    EXPECT_EQ(commandsBySession(), (Sessions{dialogue(2, false), dialogue(1, true)}));
    EXPECT_EQ(server_->Messages().size(), 3u);  // the server holds the cut one
}

// Messages at once take a connection each; Close QUITs them all, and a server that never
// answers QUIT holds it up no longer than the QUIT limit.
TEST_F(PoolTest, CloseQuitsEveryIdleConnection) {
    start(with({{.verb = "QUIT", .occurrence = 1, .behaviour = Behaviour::Silence}}), {.QuitLimit = 50ms});
    const auto results = sendAtOnce(3);
    for (const auto& result : results) EXPECT_TRUE(result.has_value());
    EXPECT_EQ(pool_->Idle(), 3u);
    close();
    EXPECT_EQ(pool_->Idle(), 0u);
    ASSERT_TRUE(server_->WaitForClosedSessions(3, 10s));
    for (const auto& commands : commandsBySession()) EXPECT_EQ(commands, dialogue(1, true));
    EXPECT_EQ(notes_.back(), "SMTP connections closed at stop: 3");
}

}  // namespace
