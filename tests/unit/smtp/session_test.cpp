#include "smtp/session.hpp"
#include "base/host_port.hpp"
#include "smtp/data_encoder.hpp"
#include "smtp/failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

namespace {

// A conversation as the client lives it, one event per line:
//   "connect" / "connect! <error>"  the client must connect; it succeeds / fails
//   "C: <command>"                  the client must write this command (CR LF implied)
//   "data: <bytes>"                 the client must send these message bytes
//   "S: <reply>"                    the server replies; lines joined by "\n"
//   "S! <error>"                    the pending write or read fails
//   "tls" / "tls! <error>"          the client must start TLS; the handshake succeeds / fails
//   "S? <error>"                    the pending read runs out of time
//   "kept" / "kept! <error>"        the message is done, the connection kept; it succeeded / failed
//   "next"                          the next message on the kept connection (the same texts)
//   "leave"                         the kept connection is to be closed
struct Conversation {
    const char* name;
    std::vector<std::string> lines;
    std::string result;  // the submission's error text, empty for success
    std::string address = "localhost:25";  // the server, as the settings name it
    std::string authHost = "localhost";
    std::string from = "from@x.test";
    std::string to = "to@y.test";
    std::string username = "user";
    std::string password = "pass";
    smtp::Tls tls = smtp::Tls::StartTls;
    bool keepAlive = false;
    smtp::ActionAfter after = smtp::ActionAfter::Close;  // of the last Finish
    std::string clientName = "localhost";
    friend void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }
};

constexpr std::string_view kMessage = "Subject: s\r\n\r\n.body\n";
constexpr std::string_view kWireMessage = "Subject: s\r\n\r\n..body\r\n.\r\n";

base::Result<smtp::Reply> reply(std::string_view text) {
    std::string wire;
    for (char c : text) {
        if (c == '\n') wire.push_back('\r');
        wire.push_back(c);
    }
    wire.append("\r\n");
    return smtp::ScanReply(wire).Reply;
}

// A failed read, write or connect, classed as the connection classes it.
base::Error broken(std::string_view text) { return base::Error(std::string(text), base::ErrorClass::Network); }

// Holds the texts the session points into for as long as the session lives.
class Dialogue {
public:
    explicit Dialogue(const Conversation& c)
        : c_(c),
          recipients_{c_.to},
          message_{kMessage},
          server_(base::ParseHostPort(c_.address).value()),
          submission_{{server_.Host, server_.Port, c_.address},
                      {"", c_.username, c_.password, c_.authHost},
                      c_.from,
                      recipients_,
                      message_,
                      c_.tls,
                      c_.clientName,
                      c_.keepAlive},
          session_(submission_) {}

    // Plays the lines and returns the action the session asks for after the last one.
    smtp::Action Play(const std::vector<std::string>& lines) {
        smtp::Action action = session_.Begin();
        bool written = false;  // the pending command or data was checked
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            const std::string_view text(line);
            if (text.starts_with("C: ")) {
                EXPECT_EQ(action.Kind, smtp::ActionKind::Command);
                EXPECT_EQ(action.Bytes, std::string(text.substr(3)) + "\r\n");
                written = true;
            } else if (text.starts_with("data: ")) {
                EXPECT_EQ(action.Kind, smtp::ActionKind::SendData);
                EXPECT_EQ(smtp::EncodeData(action.Message), text.substr(6));
                written = true;
            } else if (text.starts_with("S: ") || text.starts_with("S! ") || text.starts_with("S? ")) {
                const bool reading = action.Kind == smtp::ActionKind::ReadReply ||
                                     ((action.Kind == smtp::ActionKind::Command ||
                                       action.Kind == smtp::ActionKind::SendData) && written);
                EXPECT_TRUE(reading) << "the client is not waiting for a reply";
                base::Result<smtp::Reply> answer = reply(text.substr(3));
                if (text[1] == '!') answer = base::Fail(broken(text.substr(3)));
                if (text[1] == '?') answer = base::Fail(base::Error(std::string(text.substr(3)), base::ErrorClass::Timeout));
                action = session_.OnReply(answer);
                written = false;
            } else if (text.starts_with("kept")) {
                EXPECT_EQ(action.Kind, smtp::ActionKind::Finish);
                EXPECT_EQ(action.After, smtp::ActionAfter::Keep);
                if (text == "kept") {
                    EXPECT_TRUE(action.Result.has_value());
                } else {
                    EXPECT_EQ(action.Result ? "" : action.Result.error().Message(), text.substr(6));
                }
            } else if (text == "next" || text == "leave") {
                EXPECT_EQ(action.Kind, smtp::ActionKind::Finish);
                EXPECT_EQ(action.After, smtp::ActionAfter::Keep);
                action = text == "next" ? session_.Next(submission_) : session_.Quit();
            } else if (text.starts_with("connect")) {
                EXPECT_EQ(action.Kind, smtp::ActionKind::Connect);
                action = session_.OnConnected(text == "connect" ? base::Status() : base::Fail(broken(text.substr(9))));
            } else if (text.starts_with("tls")) {
                EXPECT_EQ(action.Kind, smtp::ActionKind::StartTls);
                action = session_.OnTlsHandshake(
                    text == "tls" ? base::Status()
                                  : base::Fail(base::Error(std::string(text.substr(5)), base::ErrorClass::Tls)));
            } else {
                ADD_FAILURE() << "unknown conversation line";
            }
        }
        return action;
    }

private:
    const Conversation c_;
    const std::array<std::string_view, 1> recipients_;
    const std::array<std::string_view, 1> message_;
    const base::HostPort server_;
    const smtp::Submission submission_;
    smtp::Session session_;
};

void expectFinished(const smtp::Action& action, const std::string& result) {
    ASSERT_EQ(action.Kind, smtp::ActionKind::Finish) << "the dialogue goes on";
    if (result.empty()) {
        EXPECT_TRUE(action.Result.has_value()) << action.Result.error().Message();
    } else {
        ASSERT_FALSE(action.Result.has_value());
        EXPECT_EQ(action.Result.error().Message(), result);
    }
}

class SessionTest : public testing::TestWithParam<Conversation> {};

TEST_P(SessionTest, Dialogue) {
    const Conversation& c = GetParam();
    Dialogue dialogue(c);
    const smtp::Action action = dialogue.Play(c.lines);
    expectFinished(action, c.result);
    EXPECT_EQ(action.After, c.after);
}

const std::string kData = "data: " + std::string(kWireMessage);
const std::string kAuth = "C: AUTH PLAIN AHVzZXIAcGFzcw==";  // "", "user", "pass"

// The submission to a remote server: STARTTLS, PLAIN over TLS, one recipient.
const Conversation kOverTls{
    .name = "StartTlsThenAuth",
    .lines = {"connect", "S: 220 mx ready", "C: EHLO localhost", "S: mx\n250-STARTTLS\n250 AUTH LOGIN",
              "C: STARTTLS", "S: 220 go ahead", "tls", "C: EHLO localhost",
              "S: mx\n250-AUTH PLAIN\n250 8BITMIME", kAuth, "S: 235 ok",
              "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok",
              "C: DATA", "S: 354 go", kData, "S: 250 queued", "C: QUIT", "S: 221 bye"},
    .result = "",
    .address = "mx.test:587",
    .authHost = "mx.test"};

// Fix the EHLO replies' first line: the harness joins by "\n", the code goes on each line.
Conversation withCodes(Conversation c) {
    for (std::string& line : c.lines) {
        if (line.starts_with("S: mx\n")) line = "S: 250-mx\n" + line.substr(6);
    }
    return c;
}

// A plain dialogue up to the server's 250 for the data and the QUIT after it, which meets
// `quitReply`.
Conversation afterDelivery(const char* name, std::string quitReply) {
    return {.name = name,
            .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                      "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                      "S: 354 go", kData, "S: 250 ok", "C: QUIT", std::move(quitReply)},
            .result = ""};
}

const std::vector<Conversation> kConversations = {
        withCodes(kOverTls),
        withCodes({.name = "PlainToLocalhost",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", kAuth,
                             "S: 235 ok", "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>",
                             "S: 251 forwarded", "C: DATA", "S: 354 go", kData, "S: 250 ok", "C: QUIT",
                             "S: 221 bye"},
                   .result = ""}),
        withCodes({.name = "ExtensionsReplacedAfterTls",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost",
                             "S: mx\n250-STARTTLS\n250-8BITMIME\n250 SMTPUTF8", "C: STARTTLS", "S: 220 go", "tls",
                             "C: EHLO localhost", "S: mx\n250-STARTTLS\n250 AUTH PLAIN", kAuth, "S: 235 ok",
                             "C: MAIL FROM:<from@x.test>", "S: 550 no", "C: QUIT", "S: 221 bye"},
                   .result = "550 no",
                   .address = "mx.test:25",
                   .authHost = "mx.test"}),
        // The message is 7-bit and the addresses ASCII: MAIL asks for nothing.
        withCodes({.name = "AsciiAsksForNothingWhateverIsOffered",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250-SMTPUTF8\n250-AUTH\n250 8BITMIME",
                             kAuth, "S: 235 ok", "C: MAIL FROM:<from@x.test>", "S: 451 later",
                             "C: QUIT", "S: 221 bye"},
                   .result = "451 later"}),
        withCodes({.name = "NonAsciiSenderWithSmtpUtf8",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250-SMTPUTF8\n250 AUTH", kAuth,
                             "S: 235 ok", "C: MAIL FROM:<jürgen@x.test> SMTPUTF8", "S: 250 ok",
                             "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA", "S: 354 go", kData, "S: 250 ok",
                             "C: QUIT", "S: 221 bye"},
                   .result = "",
                   .from = "jürgen@x.test"}),
        withCodes({.name = "NonAsciiRecipientWithoutSmtpUtf8",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250-8BITMIME\n250 AUTH", kAuth,
                             "S: 235 ok", "C: QUIT", "S: 221 bye"},
                   .result = "smtp: the server does not offer SMTPUTF8, which the address \"jürgen@lernende.test\" needs",
                   .to = "jürgen@lernende.test"}),
        {.name = "NonAsciiRecipientAfterHelo",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: QUIT", "S! Connection reset by peer"},
         .result = "smtp: the server does not offer SMTPUTF8, which the address \"ann@bücher.test\" needs",
         .to = "ann@bücher.test"},
        withCodes({.name = "StartTlsRefused",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 STARTTLS", "C: STARTTLS",
                             "S: 454 4.7.0 TLS not available"},
                   .result = "454 4.7.0 TLS not available"}),
        withCodes({.name = "HandshakeFails",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 STARTTLS", "C: STARTTLS",
                             "S: 220 go", "tls! tls: certificate verify failed"},
                   .result = "tls: certificate verify failed"}),
        withCodes({.name = "SecondEhloFailsWithoutHelo",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 STARTTLS", "C: STARTTLS",
                             "S: 220 go", "tls", "C: EHLO localhost", "S: 502 no"},
                   .result = "502 no"}),
        {.name = "EhloRefusedHeloWithoutExtensions",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 unknown", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                   "S: 354 go", kData, "S: 250 ok", "C: QUIT", "S: 221 bye"},
         .result = "",
         .address = "mx.test:25",
         .authHost = "mx.test"},
        {.name = "EhloRefusedHeloRefused",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 500 unknown", "C: HELO localhost",
                   "S: 550 go away"},
         .result = "550 go away"},
        // Only a well-formed 5xx reply is answered with HELO: after a reply that could not be
        // read the next bytes are no answer to it.
        {.name = "EhloMalformedEndsTheDialogue",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 25"},
         .result = "short response: 25"},
        {.name = "EhloDroppedEndsTheDialogue",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S! Connection reset by peer"},
         .result = "Connection reset by peer"},
        {.name = "EhloTimedOutEndsTheDialogue",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S? smtp: timed out after 300s waiting"},
         .result = "smtp: timed out after 300s waiting"},
        {.name = "EhloTransientFailureEndsTheDialogue",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 421 4.7.0 too busy"},
         .result = "421 4.7.0 too busy"},
        {.name = "EhloOddSuccessCodeEndsTheDialogue",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 220 hi again"},
         .result = "220 hi again"},
        withCodes({.name = "NoAuthKeyword",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 8BITMIME"},
                   .result = "smtp: server doesn't support AUTH"}),
        withCodes({.name = "LowerCaseKeywordsOfferNothing",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250-starttls\n250 auth plain"},
                   .result = "smtp: server doesn't support AUTH"}),
        {.name = "SingleLineEhloOffersNothing",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 250 AUTH PLAIN"},
         .result = "smtp: server doesn't support AUTH"},
        withCodes({.name = "UnencryptedRemoteQuitsWithoutCredentials",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", "C: QUIT",
                             "S: 221 bye"},
                   .result = "unencrypted connection",
                   .address = "mx.test:25",
                   .authHost = "mx.test"}),
        withCodes({.name = "UnencryptedCheckComesFirst",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", "C: QUIT",
                             "S! Connection reset by peer"},
                   .result = "unencrypted connection",
                   .address = "mx.test:25",
                   .authHost = "other.test"}),
        withCodes({.name = "WrongHostName",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", "C: QUIT",
                             "S: 221 bye"},
                   .result = "wrong host name",
                   .address = "127.0.0.1:25",
                   .authHost = "localhost"}),
        withCodes({.name = "Ipv6LoopbackMayAuthenticateInPlainText",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", kAuth,
                             "S: 235 ok", "C: MAIL FROM:<from@x.test>", "S: 550 no", "C: QUIT", "S: 221 bye"},
                   .result = "550 no",
                   .address = "[::1]:25",
                   .authHost = "::1"}),
        // TLS from the first byte: the handshake, then the greeting over it; a STARTTLS
        // offered there is not taken up, and PLAIN goes to a remote host.
        withCodes({.name = "ImplicitTls",
                   .lines = {"connect", "tls", "S: 220 mx ready", "C: EHLO localhost",
                             "S: mx\n250-STARTTLS\n250 AUTH PLAIN", kAuth, "S: 235 ok", "C: MAIL FROM:<from@x.test>",
                             "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA", "S: 354 go", kData,
                             "S: 250 queued", "C: QUIT", "S: 221 bye"},
                   .result = "",
                   .address = "mx.test:465",
                   .authHost = "mx.test",
                   .tls = smtp::Tls::Implicit}),
        {.name = "ImplicitTlsHandshakeFails",
         .lines = {"connect", "tls! tls: certificate verify failed"},
         .result = "tls: certificate verify failed",
         .address = "mx.test:465",
         .authHost = "mx.test",
         .tls = smtp::Tls::Implicit},
        withCodes({.name = "ImplicitTlsHeloFallbackSendsNoAuth",
                   .lines = {"connect", "tls", "S: 220 mx ready", "C: EHLO localhost", "S: 502 no",
                             "C: HELO localhost", "S: 250 ok", "C: MAIL FROM:<from@x.test>", "S: 451 later",
                             "C: QUIT", "S: 221 bye"},
                   .result = "451 later",
                   .address = "mx.test:465",
                   .authHost = "mx.test",
                   .tls = smtp::Tls::Implicit}),
        withCodes({.name = "AuthChallenged",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", kAuth,
                             "S: 334 ", "C: *", "S: 501 cancelled", "C: QUIT", "S: 221 bye"},
                   .result = "unexpected server challenge"}),
        withCodes({.name = "AuthRefusedMultiLine",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", kAuth,
                             "S: 535-5.7.8 bad\n535 5.7.8 credentials", "C: *", "S! Broken pipe", "C: QUIT",
                             "S! Broken pipe"},
                   .result = "535 5.7.8 bad\n5.7.8 credentials"}),
        withCodes({.name = "AuthDroppedEndsWithoutCancel",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH PLAIN", kAuth,
                             "S! End of file"},
                   .result = "End of file"}),
        withCodes({.name = "OtherMechanismsListedStillPlainWithEmptyCredentials",
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250 AUTH LOGIN CRAM-MD5",
                             "C: AUTH PLAIN AAA=", "S: 235 ok", "C: MAIL FROM:<from@x.test>", "S: 250 ok",
                             "C: RCPT TO:<to@y.test>", "S: 550 5.1.1 no such user", "C: QUIT", "S: 221 bye"},
                   .result = "550 5.1.1 no such user",
                   .username = "",
                   .password = ""}),
        {.name = "DataRefused",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                   "S: 451 try later", "C: QUIT", "S: 221 bye"},
         .result = "451 try later"},
        {.name = "EndOfDataRefusedMultiLine",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                   "S: 354 go", kData, "S: 554-spam\n554 rejected", "C: QUIT", "S: 221 bye"},
         .result = "554 spam\nrejected"},
        // After a refusal the original failure is the result, whatever QUIT meets.
        {.name = "RcptRefusedQuitDropped",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 550 5.1.1 no such user",
                   "C: QUIT", "S! Connection reset by peer"},
         .result = "550 5.1.1 no such user"},
        {.name = "RcptRefusedQuitRefused",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 550 5.1.1 no such user",
                   "C: QUIT", "S: 500 what"},
         .result = "550 5.1.1 no such user"},
        {.name = "EndOfDataRefusedQuitTimedOut",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                   "S: 354 go", kData, "S: 451 4.3.0 later", "C: QUIT", "S? smtp: timed out after 300s waiting"},
         .result = "451 4.3.0 later"},
        // A 421 says the server is closing the connection: no QUIT to it.
        {.name = "ClosingChannelAtDataEndsWithoutQuit",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                   "S: 421 4.3.2 shutting down"},
         .result = "421 4.3.2 shutting down"},
        {.name = "MalformedRcptReplyEndsWithoutQuit",
         .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok",
                   "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 25O ok"},
         .result = "invalid response code: 25O ok"},
        // The 250 to the end of the data delivered the message: what QUIT meets after it
        // cannot make the submission fail (and the message be sent again).
        afterDelivery("QuitAnsweredWith250", "S: 250 ok"),
        afterDelivery("QuitRefusedWith421", "S: 421 4.3.2 shutting down"),
        afterDelivery("QuitRefusedWith554", "S: 554 5.3.0 error"),
        afterDelivery("ConnectionResetAfterQuit", "S! Connection reset by peer"),
        {.name = "GreetingRefused", .lines = {"connect", "S: 554 no service"}, .result = "554 no service"},
        {.name = "GreetingMalformed", .lines = {"connect", "S: 2OO ready"}, .result = "invalid response code: 2OO ready"},
        {.name = "ConnectFails", .lines = {"connect! Connection refused"}, .result = "Connection refused"},
        {.name = "LineBreakInSender",
         .lines = {},
         .result = "smtp: A line must not contain CR or LF",
         .from = "a@b.test (x\r\ny)"},
        {.name = "LineBreakInRecipient",
         .lines = {},
         .result = "smtp: A line must not contain CR or LF",
         .to = "a@b.test (x\ny)"},
};

INSTANTIATE_TEST_SUITE_P(Conversations, SessionTest, testing::ValuesIn(kConversations),
                         [](const auto& info) { return std::string(info.param.name); });

using After = smtp::ActionAfter;

// A kept connection to localhost, authenticated, offering `extensions` (after "250-mx").
std::vector<std::string> opened(std::string extensions = "250 AUTH PLAIN") {
    return {"connect", "S: 220 hi", "C: EHLO localhost", "S: 250-mx\n" + extensions, kAuth, "S: 235 ok"};
}

// The envelope one command at a time, up to the 250 for the data.
const std::vector<std::string> kOneByOne = {"C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>",
                                            "S: 250 ok", "C: DATA", "S: 354 go", kData, "S: 250 queued"};
const std::string kPipelined = "C: MAIL FROM:<from@x.test>\r\nRCPT TO:<to@y.test>\r\nDATA";

Conversation keptAlive(const char* name, std::vector<std::vector<std::string>> parts, std::string result,
                       After after) {
    Conversation c{.name = name, .lines = {}, .result = std::move(result), .keepAlive = true, .after = after};
    for (auto& part : parts) c.lines.insert(c.lines.end(), part.begin(), part.end());
    return c;
}

// With keep-alive a message ends without QUIT and the next starts at MAIL; a refused
// envelope is cleared with RSET; a connection the server closed while idle is replaced
// (not a failure); a failure after the final dot is the message's failure, as ever.
const std::vector<Conversation> kKeptConversations = {
    // Nothing of the transaction was sent: the connection stays as good as it was.
    [] {
        Conversation c = keptAlive("NonAsciiRecipientRefusedConnectionKept",
                                   {opened(), {"kept! smtp: the server does not offer SMTPUTF8, which the address "
                                               "\"jürgen@lernende.test\" needs", "leave", "C: QUIT", "S: 221 bye"}},
                                   "", After::Close);
        c.to = "jürgen@lernende.test";
        return c;
    }(),
    keptAlive("SecondMessageStartsAtMailThenQuit",
              {opened(), kOneByOne, {"kept", "next"}, kOneByOne, {"kept", "leave", "C: QUIT", "S: 221 bye"}}, "",
              After::Close),
    keptAlive("QuitOfAKeptConnectionIgnoresTheAnswer",
              {opened(), kOneByOne, {"kept", "leave", "C: QUIT", "S! Connection reset by peer"}}, "", After::Close),
    keptAlive("MailRefusedIsClearedWithRset",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 553 sender refused", "C: RSET", "S: 250 ok"}},
              "553 sender refused", After::Keep),
    keptAlive("RcptRefusedIsClearedWithRset",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>",
                          "S: 550 5.1.1 no such user", "C: RSET", "S: 250 ok", "kept! 550 5.1.1 no such user", "next"},
               kOneByOne},
              "", After::Keep),
    keptAlive("DataRefusedIsClearedWithRset",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                          "S: 451 later", "C: RSET", "S: 250 ok"}},
              "451 later", After::Keep),
    keptAlive("RsetRefusedClosesTheConnection",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 553 sender refused", "C: RSET", "S: 500 what"}},
              "553 sender refused", After::Close),
    keptAlive("ClosingChannelAtRcptClosesWithoutRset",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 421 4.3.2 bye"}},
              "421 4.3.2 bye", After::Close),
    keptAlive("EndOfDataRefusedKeepsWithoutRset",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                          "S: 354 go", kData, "S: 554 5.7.1 rejected"}},
              "554 5.7.1 rejected", After::Keep),
    keptAlive("CutAfterTheFinalDotFailsAndCloses",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>", "S: 250 ok", "C: DATA",
                          "S: 354 go", kData, "S! Connection reset by peer"}},
              "Connection reset by peer", After::Close),
    keptAlive("ClosedWhileIdleIsReplaced",
              {opened(), kOneByOne, {"kept", "next", "C: MAIL FROM:<from@x.test>", "S! End of file"}}, "",
              After::Reconnect),
    keptAlive("ClosingChannelWhileIdleIsReplaced",
              {opened(), kOneByOne, {"kept", "next", "C: MAIL FROM:<from@x.test>", "S: 421 4.4.2 idle too long"}},
              "", After::Reconnect),
    keptAlive("TimeLimitAtMailOfAKeptConnectionIsAFailure",
              {opened(), kOneByOne,
               {"kept", "next", "C: MAIL FROM:<from@x.test>", "S? smtp: timed out after 300s waiting"}},
              "smtp: timed out after 300s waiting", After::Close),
    keptAlive("MailRefusedOnAKeptConnectionIsAFailure",
              {opened(), kOneByOne,
               {"kept", "next", "C: MAIL FROM:<from@x.test>", "S: 550 no", "C: RSET", "S: 250 ok"}},
              "550 no", After::Keep),
    keptAlive("ClosedAtTheFirstMailIsAFailure",
              {opened(), {"C: MAIL FROM:<from@x.test>", "S! End of file"}}, "End of file", After::Close),
    keptAlive("HeloFallbackKeepsWithoutPipelining",
              {{"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost", "S: 250 ok"},
               kOneByOne, {"kept", "next"}, kOneByOne},
              "", After::Keep),
    keptAlive("PipelinedEnvelopeThenData",
              {opened("250-PIPELINING\n250 AUTH PLAIN"),
               {kPipelined, "S: 250 ok", "S: 250 ok", "S: 354 go", kData, "S: 250 queued", "kept", "next", kPipelined,
                "S: 250 ok", "S: 251 forwarded", "S: 354 go", kData, "S: 250 queued"}},
              "", After::Keep),
    keptAlive("PipelinedRcptRefusedReadsEveryReplyThenRset",
              {opened("250-PIPELINING\n250 AUTH PLAIN"),
               {kPipelined, "S: 250 ok", "S: 550 5.1.1 no such user", "S: 554 no valid recipients", "C: RSET",
                "S: 250 ok"}},
              "550 5.1.1 no such user", After::Keep),
    keptAlive("PipelinedMailRefusedIsTheError",
              {opened("250-PIPELINING\n250 AUTH PLAIN"),
               {kPipelined, "S: 451 4.3.0 later", "S: 503 need MAIL", "S: 503 need RCPT", "C: RSET", "S: 250 ok"}},
              "451 4.3.0 later", After::Keep),
    keptAlive("PipelinedDataRefusedAlone",
              {opened("250-PIPELINING\n250 AUTH PLAIN"),
               {kPipelined, "S: 250 ok", "S: 250 ok", "S: 451 no", "C: RSET", "S: 250 ok"}},
              "451 no", After::Keep),
    keptAlive("PipelinedDataAcceptedAfterARefusalCloses",
              {opened("250-PIPELINING\n250 AUTH PLAIN"), {kPipelined, "S: 250 ok", "S: 550 no", "S: 354 go"}},
              "550 no", After::Close),
    keptAlive("PipelinedDropAfterARefusalKeepsTheRefusal",
              {opened("250-PIPELINING\n250 AUTH PLAIN"),
               {kPipelined, "S: 550 no", "S! Connection reset by peer"}},
              "550 no", After::Close),
    keptAlive("PipelinedClosedWhileIdleIsReplaced",
              {opened("250-PIPELINING\n250 AUTH PLAIN"),
               {kPipelined, "S: 250 ok", "S: 250 ok", "S: 354 go", kData, "S: 250 queued", "kept", "next", kPipelined,
                "S! Connection reset by peer"}},
              "", After::Reconnect),
};

INSTANTIATE_TEST_SUITE_P(KeepAlive, SessionTest, testing::ValuesIn(kKeptConversations),
                         [](const auto& info) { return std::string(info.param.name); });

// Without keep-alive PIPELINING changes nothing: one command at a time, then QUIT.
const std::vector<Conversation> kOtherConversations = {
    withCodes({.name = "PipeliningListedWithoutKeepAlive",
               .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: mx\n250-PIPELINING\n250 AUTH PLAIN", kAuth,
                         "S: 235 ok", "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>",
                         "S: 250 ok", "C: DATA", "S: 354 go", kData, "S: 250 ok", "C: QUIT", "S: 221 bye"},
               .result = ""}),
    {.name = "HeloNameInEhloAndHelo",
     .lines = {"connect", "S: 220 hi", "C: EHLO mail.velmora.example", "S: 502 no", "C: HELO mail.velmora.example",
               "S: 550 no"},
     .result = "550 no",
     .clientName = "mail.velmora.example"},
    withCodes({.name = "HeloNameAgainOverTls",
               .lines = {"connect", "S: 220 hi", "C: EHLO [192.0.2.7]", "S: mx\n250 STARTTLS", "C: STARTTLS",
                         "S: 220 go", "tls", "C: EHLO [192.0.2.7]", "S: 502 no"},
               .result = "502 no",
               .clientName = "[192.0.2.7]"}),
};

INSTANTIATE_TEST_SUITE_P(Options, SessionTest, testing::ValuesIn(kOtherConversations),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure wherever the client waits on the server ends the dialogue with that failure
// and nothing more is written, except QUIT, which comes after the message was delivered.
TEST(SessionFailures, InjectedAtEveryWait) {
    const Conversation happy = withCodes(kOverTls);
    for (std::size_t k = 0; k < happy.lines.size(); ++k) {
        const std::string& step = happy.lines[k];
        std::string failing;
        if (step.starts_with("S: ")) failing = "S! injected";
        if (step == "connect") failing = "connect! injected";
        if (step == "tls") failing = "tls! injected";
        if (failing.empty()) continue;
        SCOPED_TRACE("failing " + step + " at line " + std::to_string(k));
        std::vector<std::string> lines(happy.lines.begin(), happy.lines.begin() + static_cast<std::ptrdiff_t>(k));
        lines.push_back(failing);
        Dialogue dialogue(happy);
        const smtp::Action action = dialogue.Play(lines);
        if (k + 1 == happy.lines.size()) {  // the reply to QUIT
            expectFinished(action, "");
        } else {
            expectFinished(action, "injected");
        }
    }
}

TEST(SessionWaits, EachStepNamesItsTimeLimit) {
    const Conversation c = withCodes(kOverTls);
    EXPECT_EQ(Dialogue(c).Play({}).Wait, smtp::Wait::Connect);
    EXPECT_EQ(Dialogue(c).Play({"connect"}).Wait, smtp::Wait::Greeting);
    EXPECT_EQ(Dialogue(c).Play({c.lines.begin(), c.lines.begin() + 3}).Wait, smtp::Wait::Command);
    const auto dataCommand = std::find(c.lines.begin(), c.lines.end(), "C: DATA");
    EXPECT_EQ(Dialogue(c).Play({c.lines.begin(), dataCommand}).Wait, smtp::Wait::DataCommand);
    EXPECT_EQ(Dialogue(c).Play({c.lines.begin(), dataCommand + 2}).Kind, smtp::ActionKind::SendData);
}

// Every failure names the stage it arose in and its class, and from those the client
// tells the server's failures, after which the next message would fail too, from the
// message's own.
struct ClassifiedCase {
    Conversation conversation;
    std::string_view stage;
    base::ErrorClass kind;
    int code;
    bool serverAtFault;
    friend void PrintTo(const ClassifiedCase& c, std::ostream* os) { *os << c.conversation.name; }
};

Conversation named(std::string_view name) {
    const auto found = std::find_if(kConversations.begin(), kConversations.end(),
                                    [&](const Conversation& c) { return c.name == name; });
    if (found == kConversations.end()) ADD_FAILURE() << "no conversation " << name;
    return found == kConversations.end() ? Conversation{} : *found;
}

// The dialogue up to RCPT, which then gets `failure`, and what follows it (QUIT after a
// refusal the connection survives).
Conversation failingAtRcpt(const char* name, std::string failure, std::vector<std::string> after = {}) {
    Conversation c{.name = name,
                   .lines = {"connect", "S: 220 hi", "C: EHLO localhost", "S: 502 no", "C: HELO localhost",
                             "S: 250 ok", "C: MAIL FROM:<from@x.test>", "S: 250 ok", "C: RCPT TO:<to@y.test>",
                             std::move(failure)},
                   .result = ""};
    c.lines.insert(c.lines.end(), after.begin(), after.end());
    return c;
}

class ClassifiedFailureTest : public testing::TestWithParam<ClassifiedCase> {};

TEST_P(ClassifiedFailureTest, NamesItsStageClassAndFault) {
    const ClassifiedCase& c = GetParam();
    Dialogue dialogue(c.conversation);
    const smtp::Action action = dialogue.Play(c.conversation.lines);
    ASSERT_EQ(action.Kind, smtp::ActionKind::Finish);
    ASSERT_FALSE(action.Result.has_value());
    const base::Error& error = action.Result.error();
    EXPECT_EQ(error.Stage(), c.stage);
    EXPECT_EQ(error.Class(), c.kind);
    EXPECT_EQ(error.ReplyCode(), c.code);
    EXPECT_EQ(smtp::ServerAtFault(error), c.serverAtFault);
}

using base::ErrorClass;
namespace stage = smtp::stage;

INSTANTIATE_TEST_SUITE_P(
    Failures, ClassifiedFailureTest,
    testing::Values(
        ClassifiedCase{named("ConnectFails"), stage::kConnect, ErrorClass::Network, 0, true},
        ClassifiedCase{named("GreetingRefused"), stage::kGreeting, ErrorClass::Reply, 554, true},
        ClassifiedCase{named("GreetingMalformed"), stage::kGreeting, ErrorClass::Protocol, 0, true},
        ClassifiedCase{named("EhloRefusedHeloRefused"), stage::kHello, ErrorClass::Reply, 550, true},
        ClassifiedCase{named("EhloMalformedEndsTheDialogue"), stage::kHello, ErrorClass::Protocol, 0, true},
        ClassifiedCase{named("SecondEhloFailsWithoutHelo"), stage::kHello, ErrorClass::Reply, 502, true},
        ClassifiedCase{named("StartTlsRefused"), stage::kStartTls, ErrorClass::Reply, 454, true},
        ClassifiedCase{named("HandshakeFails"), stage::kTls, ErrorClass::Tls, 0, true},
        ClassifiedCase{named("NoAuthKeyword"), stage::kAuth, ErrorClass::None, 0, true},
        ClassifiedCase{named("UnencryptedRemoteQuitsWithoutCredentials"), stage::kAuth, ErrorClass::None, 0, true},
        ClassifiedCase{named("WrongHostName"), stage::kAuth, ErrorClass::None, 0, true},
        ClassifiedCase{named("AuthChallenged"), stage::kAuth, ErrorClass::Protocol, 334, true},
        ClassifiedCase{named("AuthRefusedMultiLine"), stage::kAuth, ErrorClass::Reply, 535, true},
        ClassifiedCase{named("AuthDroppedEndsWithoutCancel"), stage::kAuth, ErrorClass::Network, 0, true},
        ClassifiedCase{named("ExtensionsReplacedAfterTls"), stage::kMail, ErrorClass::Reply, 550, true},
        ClassifiedCase{named("AsciiAsksForNothingWhateverIsOffered"), stage::kMail, ErrorClass::Reply, 451, true},
        // A fault of the request, found before MAIL.
        ClassifiedCase{named("NonAsciiRecipientWithoutSmtpUtf8"), stage::kAddress, ErrorClass::None, 0, false},
        ClassifiedCase{named("NonAsciiRecipientAfterHelo"), stage::kAddress, ErrorClass::None, 0, false},
        ClassifiedCase{named("OtherMechanismsListedStillPlainWithEmptyCredentials"), stage::kRcpt,
                       ErrorClass::Reply, 550, false},
        ClassifiedCase{failingAtRcpt("RcptClosingChannel", "S: 421 4.3.2 shutting down"), stage::kRcpt,
                       ErrorClass::Reply, 421, true},
        ClassifiedCase{failingAtRcpt("RcptDeferred", "S: 451 4.7.1 slow down", {"C: QUIT", "S: 221 bye"}), stage::kRcpt, ErrorClass::Reply, 451,
                       true},
        ClassifiedCase{failingAtRcpt("RcptDropped", "S! Connection reset by peer"), stage::kRcpt,
                       ErrorClass::Network, 0, true},
        ClassifiedCase{failingAtRcpt("RcptMalformed", "S: 25O ok"), stage::kRcpt, ErrorClass::Protocol, 0, true},
        ClassifiedCase{named("RcptRefusedQuitDropped"), stage::kRcpt, ErrorClass::Reply, 550, false},
        ClassifiedCase{named("EndOfDataRefusedQuitTimedOut"), stage::kData, ErrorClass::Reply, 451, true},
        ClassifiedCase{named("DataRefused"), stage::kData, ErrorClass::Reply, 451, true},
        ClassifiedCase{named("EndOfDataRefusedMultiLine"), stage::kData, ErrorClass::Reply, 554, false},
        ClassifiedCase{named("LineBreakInRecipient"), "", ErrorClass::None, 0, false}),
    [](const auto& info) { return std::string(info.param.conversation.name); });

}  // namespace
