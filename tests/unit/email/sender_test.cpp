/*
 * Sends mail through a real email::Sender to a scripted SMTP server on the loopback address, and
 * compares three things: the status returned, the text captured from standard error and what the
 * server received. The usual path is configFor, which points a configuration at the server's port,
 * then send, which runs one message to its end on an event loop of its own, then split, which cuts
 * the received content for the checks. Tests that expect a delivery wait for the server's messages
 * or closed sessions before they read them. Tests of refused input check instead that the server
 * saw no session. The parameterised suites each run one test body over a table of named cases.
 */
#include "email/sender.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "email/message.hpp"
#include "html/text_rendering.hpp"
#include "log_capture/standard_error.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;

// The lines end in a bare LF and the last has no line end at all. The delivery test relies on
// both: it expects CR LF after each line, and one after the last line too.
constexpr std::string_view kBody = "<html>\n<body>.dot line\n</body></html>";

// The port is the server's own, so the server must exist before this is called. SMTP.Relays is
// left alone, so these tests use the single host and port. Callers change the returned copy when
// they need another sender, host or form.
config::Config configFor(const smtptest::ScriptedSmtpServer& server) {
    config::Config cfg;
    cfg.SMTP.Host = "127.0.0.1";
    cfg.SMTP.Port = std::to_string(server.Port());
    cfg.SMTP.Username = "user";
    cfg.SMTP.Password = "pass";
    cfg.SMTP.From = "Velmora <no-reply@velmora.test>";
    return cfg;
}

// What one send returned, together with the standard error text captured while it ran.
struct Outcome {
    base::Status status;
    std::string log;
};

// Builds a new Sender for each call, so nothing held by a Sender carries over from one send to the
// next. The capture starts after the Sender is built and before io.run(), so the log holds the
// lines of the send itself and not those of the construction. The coroutine runs to its end inside
// this call, so the views passed in need to live no longer than the call.
Outcome send(const config::Config& cfg, std::string_view to, std::string_view subject,
             std::string_view body = kBody, std::optional<dkim::Signer> signer = std::nullopt) {
    const email::Sender sender = email::NewSender(cfg, std::move(signer));
    asio::io_context io;
    std::optional<base::Status> status;
    logcapture::StandardError capture;
    // co_spawn only queues the coroutine here; it starts in io.run(), which returns once the loop
    // has no work left. The handler may therefore write to the local status by reference.
    asio::co_spawn(io, sender.Send(to, subject, body, {std::nullopt, "request"}), [&](std::exception_ptr, base::Status result) {
        status = std::move(result);
    });
    io.run();
    std::string log = capture.Take();
    // The status stays empty if the loop ran dry before the handler was called. That becomes a
    // failure with a text of its own, so a send that hangs up half way is not mistaken for a
    // result of the Sender.
    return {status.value_or(base::Fail("the send never finished")), std::move(log)};
}

// The header block and the body of a received message.
std::pair<std::vector<std::string>, std::string> split(const std::string& content) {
    // The content must hold a blank line. The first one ends the headers, so the blank lines
    // inside a multipart body stay in the body.
    const std::size_t end = content.find("\r\n\r\n");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "A: 1\r\nB: 2\r\n\r\nx" end is 10. The first pass takes "A: 1" and moves start to 6; the
    // second finds its CR LF at 10, takes "B: 2" and moves start to 12, which ends the loop. The
    // body begins at 14. A folded field gives several entries, the later ones beginning with a
    // space or tab.
    while (start < end) {
        const std::size_t lineEnd = content.find("\r\n", start);
        lines.push_back(content.substr(start, lineEnd - start));
        start = lineEnd + 2;
    }
    return {lines, content.substr(end + 4)};
}

// GoogleTest makes a new fixture object for each test, so a test may change cfg_ without touching
// the others. server_ must stay declared before cfg_: members are initialised in that order, and
// configFor reads the port of the running server.
class SenderTest : public testing::Test {
protected:
    smtptest::ScriptedSmtpServer server_{smtptest::Script{}};
    config::Config cfg_ = configFor(server_);
};

// The header lines without the two that change between attempts, Date and Message-ID,
// which have tests of their own.
std::set<std::string> steadyLines(const std::vector<std::string>& headers) {
    // A set, because the order of the header lines differs from message to message. It also merges
    // equal lines, so a caller that must notice a repeated field has to check the number of lines
    // as well.
    std::set<std::string> lines;
    for (const std::string& line : headers) {
        if (!line.starts_with("Date: ") && !line.starts_with("Message-ID: ")) lines.insert(line);
    }
    return lines;
}

TEST_F(SenderTest, DeliversHeadersAndBodyAndLogsSuccess) {
    const auto outcome = send(cfg_, "Ann Lee <ann@y.test>", "Confirm your address");
    ASSERT_TRUE(outcome.status.has_value()) << outcome.status.error().Message();
    // Only the end is compared, since the logger puts text of its own in front of the message.
    EXPECT_TRUE(outcome.log.ends_with(" Email sent successfully to Ann Lee <ann@y.test>\n")) << outcome.log;

    ASSERT_TRUE(server_.WaitForClosedSessions(1, 5s));
    const auto session = server_.Sessions()[0];
    // The envelope carries the addresses alone, and asks for nothing: the message is 7-bit.
    EXPECT_EQ(session.commands[2], "MAIL FROM:<no-reply@velmora.test>");
    EXPECT_EQ(session.commands[3], "RCPT TO:<ann@y.test>");
    ASSERT_EQ(session.messages.size(), 1u);
    const auto [headers, body] = split(session.messages[0].Content());
    EXPECT_EQ(steadyLines(headers),
              (std::set<std::string>{"From: Velmora <no-reply@velmora.test>", "To: Ann Lee <ann@y.test>",
                                     "Subject: Confirm your address", "MIME-Version: 1.0",
                                     "Content-Type: text/html; charset=\"UTF-8\"",
                                     "Content-Transfer-Encoding: quoted-printable"}));
    // The six steady lines plus Date and Message-ID. The set above would hide a line sent twice;
    // this count shows it.
    EXPECT_EQ(headers.size(), 8u);
    // Quoted-printable: plain ASCII lines go as they are.
    EXPECT_EQ(body, "<html>\r\n<body>.dot line\r\n</body></html>\r\n");
}

// With From empty, the user name has two uses: it logs in and it becomes the envelope sender. It
// must then be a full address, and the refusal cases below show what a bare name gives.
TEST_F(SenderTest, UsernameIsTheSenderWhenFromIsEmpty) {
    cfg_.SMTP.From = "";
    cfg_.SMTP.Username = "robot@velmora.test";
    ASSERT_TRUE(send(cfg_, "ann@y.test", "s").status.has_value());
    ASSERT_TRUE(server_.WaitForClosedSessions(1, 5s));
    const auto session = server_.Sessions()[0];
    EXPECT_EQ(session.commands[1], "AUTH PLAIN AHJvYm90QHZlbG1vcmEudGVzdABwYXNz");
    EXPECT_EQ(session.commands[2], "MAIL FROM:<robot@velmora.test>");
}

// Every line of the data is 7-bit and within 78, whatever the texts hold.
TEST_F(SenderTest, DataIsSevenBitInShortLines) {
    // Neither the subject nor the long name below has a space within its run of letters, so
    // folding at spaces alone could not keep their lines within the limit.
    const std::string longSubject(300, 'x');
    const std::string longName = "Ann " + std::string(2000, 'L') + " <ann@y.test>";
    const std::string body = "<p>Grüße 🎉 " + std::string(2000, 'x') + "\rcr\0nul</p>\n";
    for (const auto& [to, subject] : {std::pair<std::string, std::string>{"Jürgen Müller <j@y.test>", "Grüße, 確認"},
                                      {"ann@y.test", ""}, {longName, longSubject}}) {
        ASSERT_TRUE(send(cfg_, to, subject, body).status.has_value());
    }
    ASSERT_TRUE(server_.WaitForMessages(3, 5s));
    for (const auto& message : server_.Messages()) {
        const std::string content = message.Content();
        std::size_t start = 0;
        // Each pass takes the text up to the next CR LF and sets start just after it. Once no CR
        // LF is left, start equals the content's size only if the data ended with a line end.
        for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = content.substr(start, end - start);
            EXPECT_LE(line.size(), 78u) << line;
            for (char c : line) {
                // A CR or LF that is not part of a CR LF pair stays inside its line and fails
                // here, as does any byte above '~'. The mask prints the byte as 0 to 255 even
                // where char is signed: the first byte of "ü" shows as 195, not -61.
                EXPECT_TRUE(c == '\t' || (c >= ' ' && c <= '~')) << "byte " << (c & 0xFF) << " in " << line;
            }
        }
        EXPECT_EQ(start, content.size()) << "data after the last CR LF";
    }
    const auto headers = split(server_.Messages()[0].Content()).first;
    // The sends ran one after the other, so message 0 is the one to Jürgen. Only the display name
    // is encoded, with "_" for the space and =C3=BC for the two UTF-8 bytes of "ü"; the address
    // stays readable.
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "To: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@y.test>"), 1);
}

// The order of the header lines is random, so this test rests on chance. If each of the eight
// names is equally likely to come first, a given one is missing from 100 messages with probability
// (7/8)^100, about 1.6 in a million, so the test would fail about once in 79,000 runs. Far fewer
// messages would make it unreliable.
TEST_F(SenderTest, EveryHeaderLineComesFirstInSomeMessages) {
    const email::Sender sender = email::NewSender(cfg_);
    asio::io_context io;
    constexpr int kMessages = 100;
    int sent = 0;
    for (int i = 0; i < kMessages; ++i) {
        // All the sends share one Sender and are queued before the loop starts. The loop runs on
        // this thread alone, so the handlers can count in a plain int.
        asio::co_spawn(io, sender.Send("ann@y.test", "s", "b", {std::nullopt, "request"}), [&](std::exception_ptr, base::Status status) {
            if (status) ++sent;
        });
    }
    {
        const logcapture::StandardError quiet;  // a hundred log lines say nothing here
        io.run();
    }
    ASSERT_EQ(sent, kMessages);
    ASSERT_TRUE(server_.WaitForMessages(kMessages, 10s));
    std::set<std::string> firstNames;
    for (const auto& message : server_.Messages()) {
        const std::string content = message.Content();
        firstNames.insert(content.substr(0, content.find(':')));
        EXPECT_EQ(split(content).first.size(), 8u);
    }
    EXPECT_EQ(firstNames, (std::set<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                                 "Content-Type", "Content-Transfer-Encoding"}));
}

// EMAIL_TEXT_PART and a signer, alone and together: the text part is the rendering of the
// HTML, in front of it; the signature is the first field and covers the others.
struct FormCase {
    const char* name;
    bool textPart;
    bool signer;
    // GoogleTest finds this function through the argument's type and prints the case's name;
    // without it a failure would show the raw bytes of the struct.
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class SenderFormTest : public testing::TestWithParam<FormCase> {
protected:
    // One Ed25519 key serves all the cases of the suite. The openssl command line tool must be on
    // the path, or the assertion below fails. The process id in the directory name keeps test
    // programs that run at the same time apart, since each removes its directory at the end.
    static void SetUpTestSuite() {
        keyDir_ = std::filesystem::temp_directory_path() / ("sender-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(keyDir_);
        const std::string command = "openssl genpkey -algorithm ed25519 -out '" + (keyDir_ / "key.pem").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(keyDir_); }
    // Static because the suite's set-up and tear-down run without a fixture object; inline so that
    // it is defined here in the class.
    static inline std::filesystem::path keyDir_;
};

TEST_P(SenderFormTest, TextPartAndSignatureAsConfigured) {
    const FormCase& c = GetParam();
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    config::Config cfg = configFor(server);
    cfg.Email.TextPart = c.textPart;
    // Stays empty for the unsigned cases, which is how send is told not to sign.
    std::optional<dkim::Signer> signer;
    if (c.signer) {
        auto loaded = dkim::LoadSigner("velmora.test", "mail2027", (keyDir_ / "key.pem").string());
        ASSERT_TRUE(loaded) << loaded.error().Message();
        signer.emplace(std::move(*loaded));
    }
    // Nothing that quoted-printable changes, so the rendering is found as it is.
    const std::string html = "<p>Welcome!</p><ul><li>Please <a href=\"https://velmora.test/c/1\">confirm</a>.</li></ul>";
    const auto outcome = send(cfg, "ann@y.test", "s", html, signer);
    ASSERT_TRUE(outcome.status.has_value()) << outcome.status.error().Message();
    ASSERT_TRUE(server.WaitForMessages(1, 5s));
    const std::string content = server.Messages()[0].Content();
    const auto [headers, body] = split(content);

    // Counts fields, not lines: the folded lines of a signature begin with white space and do not
    // match.
    const std::size_t signatures = std::count_if(headers.begin(), headers.end(), [](const std::string& line) {
        return line.starts_with("DKIM-Signature:");
    });
    EXPECT_EQ(signatures, c.signer ? 1u : 0u);
    if (c.signer) {
        EXPECT_TRUE(content.starts_with("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=velmora.test;"))
            << content;
        // h= names every other field of the message, in its order.
        std::string unfolded;
        // The entries have lost their CR LF, so joining them undoes the folding. The signature is
        // the first field, so the first " h=" is its own tag, and the space in the search keeps
        // "bh=" from matching. The value runs from after those three characters to the next
        // semicolon.
        for (const std::string& line : headers) unfolded += line;
        const std::size_t h = unfolded.find(" h=") + 3;
        std::string named = unfolded.substr(h, unfolded.find(';', h) - h);
        // Folding inside the list leaves white space between the names, which is not part of them.
        std::erase_if(named, [](char ch) { return ch == ' ' || ch == '\t'; });
        std::string present;
        // Starts after the signature's first line; its other lines are skipped as continuations,
        // like those of the rest. With "From: a" and "To: b" after the signature, present becomes
        // "from:to". The order is kept on purpose, because it differs between messages and h= has
        // to follow it.
        for (std::size_t i = 1; i < headers.size(); ++i) {
            if (headers[i].starts_with(' ') || headers[i].starts_with('\t')) continue;
            std::string name = headers[i].substr(0, headers[i].find(':'));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            present += (present.empty() ? "" : ":") + name;
        }
        EXPECT_EQ(named, present);
        EXPECT_EQ(outcome.log.find("PRIVATE KEY"), std::string::npos) << outcome.log;
    }
    std::string text = html::RenderText(html);
    // The rendering has LF line ends and the received body CR LF. The step of 2 passes the whole
    // pair: "a\nb" is changed at 1 and the search goes on at 3, the "b". A step of 1 would find
    // the same LF again and never end.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
    const std::size_t textAt = body.find(text);
    // With a text part, the type and encoding of each part stand in the body, at the head of that
    // part, so the message's own headers no longer name quoted-printable. Without one, the HTML is
    // the whole body and its type is a header of the message.
    if (c.textPart) {
        EXPECT_EQ(std::count(headers.begin(), headers.end(), "Content-Transfer-Encoding: quoted-printable"), 0);
        EXPECT_NE(textAt, std::string::npos) << body;
        EXPECT_LT(body.find("Content-Type: text/plain"), body.find("Content-Type: text/html")) << body;
    } else {
        EXPECT_EQ(textAt, std::string::npos) << body;
        EXPECT_EQ(std::count(headers.begin(), headers.end(), "Content-Type: text/html; charset=\"UTF-8\""), 1);
    }
}

// All four combinations of the two settings. The last argument turns each case's name into the
// test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, SenderFormTest,
                         testing::Values(FormCase{"HtmlOnly", false, false}, FormCase{"TextPart", true, false},
                                         FormCase{"Signed", false, true}, FormCase{"SignedWithTextPart", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server refuses the recipient with a reply of two lines. The error gives the code 550 once,
// in front, and joins the texts with LF, so the log entry runs over two lines as well.
TEST_F(SenderTest, SubmissionFailureIsLoggedAndReturnedUnchanged) {
    smtptest::Script script;
    script.rules = {{.verb = "RCPT", .reply = "550-5.1.1 no such user\n550 5.1.1 try another"}};
    smtptest::ScriptedSmtpServer refusing(script);
    const auto outcome = send(configFor(refusing), "ann@y.test", "s");
    ASSERT_FALSE(outcome.status.has_value());
    EXPECT_EQ(outcome.status.error().Message(), "550 5.1.1 no such user\n5.1.1 try another");
    EXPECT_TRUE(outcome.log.ends_with(" Failed to send email to ann@y.test: 550 5.1.1 no such user\n5.1.1 try another\n"))
        << outcome.log;
}

// Failures before the submission: returned unlogged, and no connection is made.
struct RefusalCase {
    // When from is empty, username takes its place as the sender, so the cases that test the
    // sender set one or both of them to the empty string.
    const char* name;
    std::string from;
    std::string username;
    std::string to;
    std::string subject;
    std::string error;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class SenderRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(SenderRefusalTest, NothingLeavesTheProcess) {
    const RefusalCase& c = GetParam();
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    config::Config cfg = configFor(server);
    cfg.SMTP.From = c.from;
    cfg.SMTP.Username = c.username;
    const auto outcome = send(cfg, c.to, c.subject);
    ASSERT_FALSE(outcome.status.has_value());
    EXPECT_EQ(outcome.status.error().Message(), c.error);
    // No log at all is what sets these refusals apart from a failed submission, which the sender
    // logs itself.
    EXPECT_EQ(outcome.log, "");
    EXPECT_TRUE(server.Sessions().empty());
}

// SenderCheckedBeforeRecipient has both addresses wrong and expects the error about the sender.
// The length cases each pass one limit alone. A local part of 65 is one over 64. A domain of 252 +
// 5 for ".test" is 257, over 255. In RecipientPathOver256 the local part is 64 and the domain 185
// + 5 = 190, both allowed, but 64 + 1 + 190 = 255 and the two angle brackets make a path of 257,
// over 256.
INSTANTIATE_TEST_SUITE_P(
    Checks, SenderRefusalTest,
    testing::Values(
        RefusalCase{"BareUserNameAsSender", "", "robot", "ann@y.test", "s",
                    "invalid from address: mail: missing '@' or angle-addr"},
        RefusalCase{"NoSenderAtAll", "", "", "ann@y.test", "s", "invalid from address: mail: no address"},
        RefusalCase{"SenderCheckedBeforeRecipient", "", "", "", "s", "invalid from address: mail: no address"},
        RefusalCase{"TwoWordsAsRecipient", "a@x.test", "", "Ann Lee", "s", "invalid to address: mail: no angle-addr"},
        RefusalCase{"EmptyAngleBrackets", "a@x.test", "", "<>", "s", "invalid to address: mail: invalid string"},
        RefusalCase{"TwoRecipients", "a@x.test", "", "b@y.test, c@y.test", "s",
                    "invalid to address: mail: expected single address, got \", c@y.test\""},
        RefusalCase{"SubjectWithLf", "a@x.test", "", "b@y.test", "a\nb", "subject contains a line break"},
        RefusalCase{"SubjectWithCr", "a@x.test", "", "b@y.test", "a\rb", "subject contains a line break"},
        RefusalCase{"SenderLocalPartOver64", std::string(65, 'a') + "@x.test", "", "b@y.test", "s",
                    "invalid from address: mail: local part of 65 octets, more than 64"},
        RefusalCase{"RecipientLocalPartOver64", "a@x.test", "", "Ann <" + std::string(65, 'b') + "@y.test>", "s",
                    "invalid to address: mail: local part of 65 octets, more than 64"},
        RefusalCase{"RecipientDomainOver255", "a@x.test", "", "b@" + std::string(252, 'd') + ".test", "s",
                    "invalid to address: mail: domain of 257 octets, more than 255"},
        RefusalCase{"RecipientPathOver256", "a@x.test", "", std::string(64, 'b') + "@" + std::string(185, 'd') + ".test",
                    "s", "invalid to address: mail: path of 257 octets, more than 256"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sender and recipient as written, and what MAIL FROM and RCPT TO must carry.
struct EnvelopeCase {
    const char* name;
    std::string from;
    std::string to;
    std::string mailFrom;
    std::string rcptTo;
    friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }
};

class SenderEnvelopeTest : public testing::TestWithParam<EnvelopeCase> {};

// The two forms are checked apart: the commands must hold the bare address in angle brackets and
// nothing after it, while From and To must each appear once, on one line, exactly as configured or
// passed in.
TEST_P(SenderEnvelopeTest, CarriesTheAddressesWhileTheHeadersKeepTheTexts) {
    const EnvelopeCase& c = GetParam();
    smtptest::ScriptedSmtpServer server{smtptest::Script{}};
    config::Config cfg = configFor(server);
    cfg.SMTP.From = c.from;
    const auto outcome = send(cfg, c.to, "s");
    ASSERT_TRUE(outcome.status.has_value()) << outcome.status.error().Message();
    ASSERT_TRUE(server.WaitForMessages(1, 5s));
    const smtptest::Message message = server.Messages()[0];
    EXPECT_EQ(message.mailFrom, "MAIL FROM:<" + c.mailFrom + ">");
    EXPECT_EQ(message.recipients, std::vector<std::string>{"RCPT TO:<" + c.rcptTo + ">"});
    const auto headers = split(message.Content()).first;
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "From: " + c.from), 1);
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "To: " + c.to), 1);
}

// Display names, comments in parentheses and the wrapping of a group with one member are all
// dropped from the envelope. The quotes of a quoted local part are kept, because without them the
// space would break the address.
INSTANTIATE_TEST_SUITE_P(
    Forms, SenderEnvelopeTest,
    testing::Values(EnvelopeCase{"Bare", "no-reply@velmora.test", "ann@y.test", "no-reply@velmora.test", "ann@y.test"},
                    EnvelopeCase{"DisplayNames", "Velmora <no-reply@velmora.test>", "\"Lee, Ann\" <ann@y.test>",
                                 "no-reply@velmora.test", "ann@y.test"},
                    EnvelopeCase{"Comments", "no-reply@velmora.test (Velmora)", "ann@y.test (Ann)",
                                 "no-reply@velmora.test", "ann@y.test"},
                    EnvelopeCase{"GroupOfOne", "Velmora: <no-reply@velmora.test>;", "Team: Ann <ann@y.test>;",
                                 "no-reply@velmora.test", "ann@y.test"},
                    EnvelopeCase{"QuotedLocalPart", "no-reply@velmora.test", "\"ann lee\"@y.test",
                                 "no-reply@velmora.test", "\"ann lee\"@y.test"}),
    [](const auto& info) { return std::string(info.param.name); });

// The address check lets a line break through inside a comment. The envelope would not
// carry it, but the From and To lines would: refused before connecting, and as a failed
// submission it is logged, on one line: the recipient's line break is shown escaped.
TEST(SenderLineBreak, LineBreakInAnAddressCommentFailsBeforeConnecting) {
    // shownTo is the recipient as the log should print it. It differs from to only in the first
    // case, where CR and LF appear as the characters \r and \n. The log line does not name the
    // sender, so the breaks in the other two cases never reach it.
    struct Case {
        std::string from;
        std::string to;
        std::string shownTo;
    };
    // The cases cover a CR LF pair, a lone LF and a lone CR, once in the recipient and twice in
    // the sender. Each must be refused with the same error.
    for (const Case& c : {Case{"no-reply@velmora.test", "ann@y.test (x\r\n y)", R"(ann@y.test (x\r\n y))"},
                          Case{"no-reply@velmora.test (Velmora\nBcc: all@y.test)", "ann@y.test", "ann@y.test"},
                          Case{"Velmora <no-reply@velmora.test> (\r)", "Ann <ann@y.test>", "Ann <ann@y.test>"}}) {
        SCOPED_TRACE(c.from + " / " + c.to);
        smtptest::ScriptedSmtpServer server{smtptest::Script{}};
        config::Config cfg = configFor(server);
        cfg.SMTP.From = c.from;
        const auto outcome = send(cfg, c.to, "s");
        ASSERT_FALSE(outcome.status.has_value());
        EXPECT_EQ(outcome.status.error().Message(), "smtp: A line must not contain CR or LF");
        EXPECT_TRUE(outcome.log.ends_with(" Failed to send email to " + c.shownTo +
                                          ": smtp: A line must not contain CR or LF\n"))
            << outcome.log;
        // Exactly one LF means the failure was logged once and on a single line.
        EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), '\n'), 1) << outcome.log;
        EXPECT_TRUE(server.Sessions().empty());
    }
}

// An IPv6 literal host, in brackets or bare, connects, and as ::1 it is a host that may
// get credentials in plain text.
TEST(SenderHost, Ipv6LiteralHostConnectsAndAuthenticates) {
    for (const std::string host : {"[::1]", "::1"}) {
        SCOPED_TRACE(host);
        smtptest::Script script;
        // The server has to listen on the IPv6 loopback address, since that is where the Sender
        // will connect.
        script.listenAddress = "::1";
        smtptest::ScriptedSmtpServer server(script);
        // On a machine without an IPv6 loopback address the test stops here and says so, instead
        // of failing later with a connection error.
        ASSERT_TRUE(server.Started()) << "no IPv6 loopback: " << server.Started().error().Message();
        config::Config cfg = configFor(server);
        cfg.SMTP.Host = host;
        const auto outcome = send(cfg, "ann@y.test", "s");
        ASSERT_TRUE(outcome.status.has_value()) << outcome.status.error().Message();
        ASSERT_TRUE(server.WaitForClosedSessions(1, 5s));
        const auto session = server.Sessions()[0];
        EXPECT_EQ(session.commands[1], "AUTH PLAIN AHVzZXIAcGFzcw==");
        EXPECT_EQ(session.messages.size(), 1u);
    }
}

// SMTP_HOST and SMTP_PORT are read once, at start: an address they do not make fails each
// send at the connect stage, logged, with or without kept connections.
struct BadServerCase {
    const char* name;
    std::string host;
    std::string port;
    bool keepAlive;
    std::string error;
    friend void PrintTo(const BadServerCase& c, std::ostream* os) { *os << c.name; }
};

class SenderBadServerTest : public testing::TestWithParam<BadServerCase> {};

// No server is started, because the address is already unusable. Building the Sender does not
// report that; the error comes with each send.
TEST_P(SenderBadServerTest, EverySendFailsAtTheConnectStage) {
    const BadServerCase& c = GetParam();
    config::Config cfg;
    cfg.SMTP.Host = c.host;
    cfg.SMTP.Port = c.port;
    cfg.SMTP.From = "no-reply@velmora.test";
    cfg.SMTP.KeepAlive = c.keepAlive;
    const email::Sender sender = email::NewSender(cfg, std::nullopt);
    asio::io_context io;
    std::vector<base::Status> results;
    logcapture::StandardError capture;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Two sends through one Sender, to show that the failure is kept and returned each
            // time and not just the first. Close is awaited in the same coroutine, so it is done
            // before io.run() returns and while the Sender still exists.
            for (int i = 0; i < 2; ++i) {
                results.push_back(co_await sender.Send("ann@y.test", "s", kBody, {std::nullopt, "request"}));
            }
            co_await sender.Close();
        },
        asio::detached);
    io.run();
    const std::string log = capture.Take();
    ASSERT_EQ(results.size(), 2u);
    for (const base::Status& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Message(), c.error);
        EXPECT_EQ(result.error().Stage(), "connect");
    }
    // One line for each of the two sends, so Close adds none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_TRUE(log.ends_with(" Failed to send email to ann@y.test: " + c.error + "\n")) << log;
}

// A port must be given as a number: "submission" is refused even though it is a service name. The
// same case runs with kept connections and expects the same text, so both ways of connecting must
// report the address alike.
INSTANTIATE_TEST_SUITE_P(
    Settings, SenderBadServerTest,
    testing::Values(
        BadServerCase{"ServiceNameAsPort", "127.0.0.1", "submission", false,
                      "address \"127.0.0.1:submission\": port must be a whole number from 1 to 65535, got "
                      "\"submission\""},
        BadServerCase{"ServiceNameAsPortWithKeptConnections", "127.0.0.1", "submission", true,
                      "address \"127.0.0.1:submission\": port must be a whole number from 1 to 65535, got "
                      "\"submission\""},
        BadServerCase{"BracketInHost", "local]host", "25", false,
                      "address \"local]host:25\": unexpected bracket in address"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
