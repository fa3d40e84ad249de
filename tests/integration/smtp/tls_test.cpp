// STARTTLS against the scripted server with certificates from the rig's test CA, which
// SSL_CERT_FILE makes the only trusted root.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "rig/test_ca.hpp"
#include "trust_test_ca.hpp"
#include "smtp/client.hpp"
#include "smtp/failure.hpp"
#include "smtp/pool.hpp"
#include "smtp/scripted_smtp_server.hpp"
#include "base/host_port.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMessage = "Subject: over TLS\r\n\r\nbody\n";

// `host` is the server's name: an IPv6 literal without brackets.
base::Status submit(const std::string& host, unsigned short port, smtp::Tls tls = smtp::Tls::StartTls,
                    smtp::TimeLimits limits = {.Command = 10s}) {
    const std::string address = base::JoinHostPort(host, std::to_string(port));
    const std::array<std::string_view, 1> recipients = {"to@y.test"};
    const std::array<std::string_view, 1> message = {kMessage};
    const smtp::Submission submission{{host, port, address}, {"", "user", "pass", host}, "from@x.test", recipients,
                                      message, tls};
    asio::io_context io;
    std::optional<base::Status> result;
    asio::co_spawn(io, smtp::SendMail(submission, limits), [&](std::exception_ptr, base::Status status) {
        result = std::move(status);
    });
    io.run();
    return result.value_or(base::Fail("the submission never finished"));
}

class StartTlsTest : public testing::Test {
protected:
    void SetUp() override {
        auto ca = rig::TestCa::FromEnvironment();
        ASSERT_TRUE(ca.has_value()) << ca.error().Message();
        ca_ = *ca;
        trustTheTestCa(ca_);
    }

    smtptest::Script script(const std::string& cert, const std::string& key,
                            const std::string& listenAddress = "127.0.0.1") const {
        smtptest::Script s;
        s.listenAddress = listenAddress;
        s.extensions = {"STARTTLS", "8BITMIME"};
        s.extensionsAfterTls = std::vector<std::string>{"AUTH PLAIN", "SMTPUTF8"};
        s.certificateChainFile = cert;
        s.privateKeyFile = key;
        return s;
    }

    rig::TestCa ca_;
};

// By DNS name (checked against the name, sent as SNI) and by IP literal.
TEST_F(StartTlsTest, UpgradesThenAuthenticatesWithTheNewExtensions) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        smtptest::ScriptedSmtpServer server(script(ca_.serverCert, ca_.serverKey));
        ASSERT_TRUE(server.Started()) << server.Started().error().Message();
        const auto result = submit(host, server.Port());
        ASSERT_TRUE(result.has_value()) << result.error().Message();
        ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
        const auto session = server.Sessions()[0];
        EXPECT_TRUE(session.tls);
        EXPECT_EQ(session.commands, (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost",
                                                              "AUTH PLAIN AHVzZXIAcGFzcw==",
                                                              "MAIL FROM:<from@x.test>", "RCPT TO:<to@y.test>",
                                                              "DATA", "QUIT"}));
        ASSERT_EQ(session.messages.size(), 1u);
        EXPECT_EQ(session.messages[0].Content(), "Subject: over TLS\r\n\r\nbody\r\n");
    }
}

// An IPv6 literal is checked against the certificate's IP addresses.
TEST_F(StartTlsTest, Ipv6LiteralIsVerifiedAgainstTheCertificatesAddress) {
    {
        smtptest::ScriptedSmtpServer server(script(ca_.serverCert, ca_.serverKey, "::1"));
        ASSERT_TRUE(server.Started()) << server.Started().error().Message();
        const auto result = submit("::1", server.Port());
        ASSERT_TRUE(result.has_value()) << result.error().Message();
        ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
        EXPECT_TRUE(server.Sessions()[0].tls);
        EXPECT_EQ(server.Sessions()[0].messages.size(), 1u);
    }
    smtptest::ScriptedSmtpServer server(script(ca_.otherCert, ca_.otherKey, "::1"));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("::1", server.Port());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Message().find("certificate verify failed"), std::string::npos) << result.error().Message();
    ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
    EXPECT_EQ(server.Sessions()[0].commands, (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

TEST_F(StartTlsTest, CertificateForAnotherHostIsRefusedBeforeAnyCommand) {
    smtptest::ScriptedSmtpServer server(script(ca_.otherCert, ca_.otherKey));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("localhost", server.Port());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with("tls: ")) << result.error().Message();
    EXPECT_NE(result.error().Message().find("certificate verify failed"), std::string::npos) << result.error().Message();
    EXPECT_EQ(result.error().Class(), base::ErrorClass::Tls);
    EXPECT_EQ(result.error().Stage(), smtp::stage::kTls);
    ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
    const auto session = server.Sessions()[0];
    EXPECT_FALSE(session.tls);
    EXPECT_EQ(session.commands, (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

TEST_F(StartTlsTest, SecondEhloRefusedEndsWithoutHelo) {
    auto s = script(ca_.serverCert, ca_.serverKey);
    s.rules = {{.verb = "EHLO", .occurrence = 2, .reply = "421 4.3.0 shutting down"}};
    smtptest::ScriptedSmtpServer server(s);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("localhost", server.Port());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "421 4.3.0 shutting down");
    ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
    EXPECT_EQ(server.Sessions()[0].commands,
              (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost"}));
}

// TLS from the first byte, as port 465 speaks it.
class ImplicitTlsTest : public StartTlsTest {
protected:
    smtptest::Script implicit(const std::string& cert, const std::string& key) const {
        smtptest::Script s = script(cert, key);
        s.implicitTls = true;
        // A STARTTLS offered over TLS must not be taken up: it would be answered with 454.
        s.extensionsAfterTls = std::vector<std::string>{"STARTTLS", "AUTH PLAIN", "8BITMIME"};
        return s;
    }
};

TEST_F(ImplicitTlsTest, GreetingComesOverTlsAndAuthNeedsNoStartTls) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        smtptest::ScriptedSmtpServer server(implicit(ca_.serverCert, ca_.serverKey));
        ASSERT_TRUE(server.Started()) << server.Started().error().Message();
        const auto result = submit(host, server.Port(), smtp::Tls::Implicit);
        ASSERT_TRUE(result.has_value()) << result.error().Message();
        ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
        const auto session = server.Sessions()[0];
        EXPECT_TRUE(session.tls);
        EXPECT_EQ(session.commands, (std::vector<std::string>{"EHLO localhost", "AUTH PLAIN AHVzZXIAcGFzcw==",
                                                              "MAIL FROM:<from@x.test>",
                                                              "RCPT TO:<to@y.test>", "DATA", "QUIT"}));
        ASSERT_EQ(session.messages.size(), 1u);
        EXPECT_EQ(session.messages[0].Content(), "Subject: over TLS\r\n\r\nbody\r\n");
    }
}

TEST_F(ImplicitTlsTest, CertificateForAnotherHostIsRefusedBeforeTheGreeting) {
    smtptest::ScriptedSmtpServer server(implicit(ca_.otherCert, ca_.otherKey));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("localhost", server.Port(), smtp::Tls::Implicit);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with("tls: ")) << result.error().Message();
    EXPECT_NE(result.error().Message().find("certificate verify failed"), std::string::npos) << result.error().Message();
    ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
    EXPECT_FALSE(server.Sessions()[0].tls);
    EXPECT_TRUE(server.Sessions()[0].commands.empty());
}

// The two settings crossed: each side waits for the other's first word, or misreads it.
TEST_F(ImplicitTlsTest, MismatchedSettingsFail) {
    {
        // A plain greeting is no TLS record: the handshake fails at once.
        smtptest::ScriptedSmtpServer server(script(ca_.serverCert, ca_.serverKey));
        ASSERT_TRUE(server.Started()) << server.Started().error().Message();
        const auto result = submit("localhost", server.Port(), smtp::Tls::Implicit);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().Message().starts_with("tls: ")) << result.error().Message();
        EXPECT_TRUE(server.WaitForClosedSessions(1, 5s));
    }
    // STARTTLS against TLS from the first byte: no greeting comes until the limit.
    smtptest::ScriptedSmtpServer server(implicit(ca_.serverCert, ca_.serverKey));
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("localhost", server.Port(), smtp::Tls::StartTls, {.Greeting = 300ms});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "smtp: timed out after 300ms waiting for the server's reply");
}

struct CloseCase {
    const char* name;
    std::vector<smtptest::Rule> rules;
    std::string result;                 // the submission's error text, empty for success
    std::vector<std::string> lastCommands;  // the end of what the server received
    bool closeNotify;                   // the client ended TLS with close_notify
    smtp::TimeLimits limits = {.Command = 10s};
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class TlsCloseTest : public StartTlsTest, public testing::WithParamInterface<CloseCase> {};

// An orderly close (after QUIT, after a 421) ends TLS with close_notify before the socket
// closes; a broken connection or an expired time limit is closed at once.
TEST_P(TlsCloseTest, OrderlyClosesSendCloseNotify) {
    const CloseCase& c = GetParam();
    auto s = script(ca_.serverCert, ca_.serverKey);
    s.rules = c.rules;
    smtptest::ScriptedSmtpServer server(s);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("localhost", server.Port(), smtp::Tls::StartTls, c.limits);
    EXPECT_EQ(result ? "" : result.error().Message(), c.result);
    ASSERT_TRUE(server.WaitForClosedSessions(1, 10s));
    const auto session = server.Sessions()[0];
    ASSERT_TRUE(session.tls);
    ASSERT_GE(session.commands.size(), c.lastCommands.size());
    EXPECT_EQ(std::vector<std::string>(session.commands.end() - static_cast<std::ptrdiff_t>(c.lastCommands.size()),
                                       session.commands.end()),
              c.lastCommands);
    EXPECT_EQ(session.closeNotify, c.closeNotify);
}

INSTANTIATE_TEST_SUITE_P(
    Closes, TlsCloseTest,
    testing::Values(
        CloseCase{"AfterDelivery", {}, "", {"DATA", "QUIT"}, true},
        CloseCase{"AfterRefusedRecipient",
                  {{.verb = "RCPT", .reply = "550 5.1.1 no such user"}},
                  "550 5.1.1 no such user",
                  {"RCPT TO:<to@y.test>", "QUIT"},
                  true},
        CloseCase{"AfterRefusedEndOfData",
                  {{.verb = ".", .reply = "554 5.7.1 rejected"}},
                  "554 5.7.1 rejected",
                  {"DATA", "QUIT"},
                  true},
        CloseCase{"AfterClosingChannel",
                  {{.verb = "RCPT", .reply = "421 4.3.2 shutting down", .awaitClose = true}},
                  "421 4.3.2 shutting down",
                  {"RCPT TO:<to@y.test>"},
                  true},
        CloseCase{"AtOnceAfterATimeLimit",
                  {{.verb = "RCPT", .behaviour = smtptest::Behaviour::Silence}},
                  "smtp: timed out after 300ms waiting for the server's reply",
                  {"RCPT TO:<to@y.test>"},
                  false,
                  {.Command = 300ms}}),
    [](const auto& info) { return std::string(info.param.name); });

// With keep-alive a refused recipient is cleared with RSET and the connection kept; a 421
// closes it in order, and so does the QUIT of a kept connection at the stop.
TEST_F(StartTlsTest, KeptConnectionsCloseInOrder) {
    auto s = script(ca_.serverCert, ca_.serverKey);
    s.rules = {{.verb = "RCPT", .occurrence = 1, .reply = "550 5.1.1 no such user"},
               {.verb = "RCPT", .occurrence = 3, .reply = "421 4.3.2 shutting down", .awaitClose = true},
               {.verb = "RSET", .reply = "250 2.0.0 ok"}};
    smtptest::ScriptedSmtpServer server(s);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const std::string address = base::JoinHostPort("localhost", std::to_string(server.Port()));
    const std::array<std::string_view, 1> recipients = {"to@y.test"};
    const std::array<std::string_view, 1> message = {kMessage};
    const smtp::Submission submission{{"localhost", server.Port(), address}, {"", "user", "pass", "localhost"},
                                      "from@x.test", recipients, message};
    asio::io_context io;
    const auto pool = std::make_shared<smtp::ConnectionPool>(smtp::KeepAlive{}, smtp::TimeLimits{.Command = 10s},
                                                             nullptr);
    auto run = [&io](asio::awaitable<base::Status> task) {
        std::optional<base::Status> result;
        asio::co_spawn(io, std::move(task), [&result](std::exception_ptr, base::Status status) { result = status; });
        while (!result && io.run_one() != 0) {
        }
        return result.value_or(base::Fail("never finished"));
    };
    std::vector<std::string> results;
    for (int i = 0; i < 4; ++i) {
        const auto sent = run(pool->Send(submission));
        results.push_back(sent ? "sent" : sent.error().Message());
    }
    bool closed = false;
    asio::co_spawn(io, pool->Close(), [&closed](std::exception_ptr) { closed = true; });
    while (!closed && io.run_one() != 0) {
    }
    EXPECT_EQ(results, (std::vector<std::string>{"550 5.1.1 no such user", "sent", "421 4.3.2 shutting down",
                                                 "550 5.1.1 no such user"}));
    ASSERT_TRUE(server.WaitForClosedSessions(2, 10s));
    const auto sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    const std::vector<std::string> opening = {"EHLO localhost", "STARTTLS", "EHLO localhost",
                                              "AUTH PLAIN AHVzZXIAcGFzcw=="};
    const std::string mail = "MAIL FROM:<from@x.test>";
    const std::string rcpt = "RCPT TO:<to@y.test>";
    std::vector<std::string> first = opening;
    first.insert(first.end(), {mail, rcpt, "RSET", mail, rcpt, "DATA", mail, rcpt});
    std::vector<std::string> second = opening;
    second.insert(second.end(), {mail, rcpt, "RSET", "QUIT"});
    EXPECT_EQ(sessions[0].commands, first);
    EXPECT_EQ(sessions[1].commands, second);
    EXPECT_TRUE(sessions[0].closeNotify);
    EXPECT_TRUE(sessions[1].closeNotify);
}

struct InjectionCase {
    const char* name;
    std::string injected;
    friend void PrintTo(const InjectionCase& c, std::ostream* os) { *os << c.name; }
};

class StartTlsInjectionTest : public StartTlsTest, public testing::WithParamInterface<InjectionCase> {};

// Bytes that follow the 220 to STARTTLS before the handshake (sent by the server or put
// in by someone on the path) are dropped: after the handshake the client reads only what
// came over TLS. Each injection, taken for the server's replies, would change the dialogue.
TEST_P(StartTlsInjectionTest, BytesBeforeTheHandshakeAreNeverRead) {
    auto s = script(ca_.serverCert, ca_.serverKey);
    s.rules = {{.verb = "STARTTLS", .reply = "220 Ready to start TLS", .injected = GetParam().injected}};
    smtptest::ScriptedSmtpServer server(s);
    ASSERT_TRUE(server.Started()) << server.Started().error().Message();
    const auto result = submit("localhost", server.Port());
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
    const auto session = server.Sessions()[0];
    EXPECT_TRUE(session.tls);
    EXPECT_EQ(session.commands, (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost",
                                                          "AUTH PLAIN AHVzZXIAcGFzcw==",
                                                          "MAIL FROM:<from@x.test>", "RCPT TO:<to@y.test>",
                                                          "DATA", "QUIT"}));
    EXPECT_EQ(session.messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Injections, StartTlsInjectionTest,
    testing::Values(InjectionCase{"EhloReplyWithoutAuth", "250 fake\r\n"},
                    InjectionCase{"Refusal", "421 4.3.0 fake shutdown\r\n"},
                    // Replies to every command: read, they would carry the whole submission
                    // with AUTH from before TLS, and out of step with the server.
                    InjectionCase{"WholeFakeDialogue", "250-fake\r\n250 AUTH PLAIN\r\n235 ok\r\n250 ok\r\n250 ok\r\n"
                                                       "354 go\r\n250 ok\r\n221 bye\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
