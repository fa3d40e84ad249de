/*
 * Runs handlers::HandleEmailMessage to its end against a scripted SMTP server on the loopback
 * address, then compares the status it returned, the log lines it wrote and what the server
 * received. A test first calls StartServer, which also points the configuration at the server's
 * port, then Handle, and after that reads LogMessages and Server. The parameterized fixtures
 * derive from HandlerTest, so each case has its own server, configuration and log. Tests that look
 * into a delivered message wait for it with WaitForMessages first.
 */
#include "handlers/message_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "email/sender.hpp"
#include "log_capture/standard_error.hpp"
#include "smtp/scripted_smtp_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kRecipient = "ada@example.com";
constexpr const char* kConfiguredFrom = "noreply@velmora.example";

// A request the handler accepts as it stands, so a test changes just the fields it is about and
// can blame the outcome on them. To and Email hold the same address; a test that replaces To
// leaves Email as it was.
models::EmailRequest confirmationRequest() {
    models::EmailRequest request;
    request.To = kRecipient;
    request.Subject = "Confirm your e-mail";
    request.FirstName = "Ada";
    request.LastName = "Lovelace";
    request.UserName = "ada";
    request.Email = kRecipient;
    request.UserType = "student";
    request.ConfirmationLink = "https://velmora.example/confirm";
    request.TemplateType = "email_confirmation";
    return request;
}

// Runs the handler against the scripted SMTP server and keeps what it wrote to the log:
// standard error points at a file while the handler runs.
class HandlerTest : public testing::Test {
protected:
    // Has to run before Handle and Server, since both depend on what it sets. It returns void
    // because ASSERT_TRUE leaves the function with a plain return; a failed start therefore ends
    // this function and leaves config_ unfilled. Without a script the server accepts the message.
    void StartServer(smtptest::Script script = {}) {
        server_.emplace(std::move(script));
        ASSERT_TRUE(server_->Started().has_value()) << server_->Started().error().Message();
        // The port comes from the server just started, so this follows the check above. The last
        // value is the sender address that the tests expect in the envelope, whatever the request
        // says.
        config_.SMTP = {"127.0.0.1", std::to_string(server_->Port()), "user", "secret", kConfiguredFrom};
    }

    // Builds a sender from config_ on every call and blocks until the coroutine is done. The
    // coroutine holds references to the locals here, which is sound because io.run() returns
    // before they go out of scope.
    base::Status Handle(const models::EmailRequest& request) {
        const email::Sender sender = email::NewSender(config_);
        // Stays empty unless the coroutine reaches its end, which tells a handler that stopped
        // midway from one that returned an error. An exception also leaves it empty, because
        // asio::detached drops it.
        std::optional<base::Status> result;
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { result = co_await handlers::HandleEmailMessage(request, sender, {std::nullopt, "{}"}); },
            asio::detached);
        // Nothing of the coroutine runs before io.run(), so capturing around this one call catches
        // all the handler writes.
        captureStandardError([&] { io.run(); });
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // The value_or below then hands the test a failed status instead of reading an empty
        // optional.
        EXPECT_TRUE(result.has_value()) << "the handler never finished";
        return result.value_or(base::Fail("no result"));
    }

    // The log lines' messages, without their date and time.
    const std::vector<std::string>& LogMessages() const { return messages_; }

    // Valid only after StartServer, as it dereferences the optional.
    smtptest::ScriptedSmtpServer& Server() { return *server_; }

private:
    template <class Body>
    void captureStandardError(Body body) {
        // The capture lives just for this function, so messages that the test framework prints for
        // later checks do not end up among the handler's lines. The assignment below replaces the
        // earlier list, so LogMessages shows the latest Handle.
        logcapture::StandardError capture;
        body();
        messages_ = capture.TakeMessages();
    }

    // Optional because the script is chosen inside the test, after the fixture has been
    // constructed.
    std::optional<smtptest::ScriptedSmtpServer> server_;
    config::Config config_;
    std::vector<std::string> messages_;
};

TEST_F(HandlerTest, SendsTheConfirmationAndLogsEachStep) {
    StartServer();
    const base::Status status = Handle(confirmationRequest());

    // The text after << is evaluated only when the check fails, so error() is not called on a
    // status that holds success.
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    // ElementsAre fixes the number and the order of the lines: a line more, a line less or two
    // swapped fail the test.
    EXPECT_THAT(LogMessages(), ElementsAre("Processing email for: ada@example.com",
                                           "Generated email confirmation template for ada@example.com",
                                           "Email sent successfully to ada@example.com",
                                           "Successfully processed email for ada@example.com"));
    // The server keeps its own record of what arrived, so the test gives it up to 5 s before
    // reading instead of relying on Handle having returned.
    ASSERT_TRUE(Server().WaitForMessages(1, 5s));
    const auto messages = Server().Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0].recipients, ElementsAre("RCPT TO:<ada@example.com>"));
    const std::string content = messages[0].Content();
    EXPECT_THAT(content, HasSubstr("Subject: Confirm your e-mail\r\n"));
    EXPECT_THAT(content, HasSubstr("Ada"));
    EXPECT_THAT(content, HasSubstr("Lovelace"));
    EXPECT_THAT(content, HasSubstr("https://velmora.example/confirm"));
}

// An empty subject is no error: the header is still written, with nothing after its space. The
// line end belongs to the expected text, as without it any subject would match.
TEST_F(HandlerTest, SendsAnEmptySubject) {
    StartServer();
    auto request = confirmationRequest();
    request.Subject.clear();
    ASSERT_TRUE(Handle(request).has_value());
    ASSERT_TRUE(Server().WaitForMessages(1, 5s));
    EXPECT_THAT(Server().Messages()[0].Content(), HasSubstr("Subject: \r\n"));
}

// The sender comes from the configuration; what the request says of it changes nothing.
TEST_F(HandlerTest, IgnoresTheRequestsSenderAndTimestamp) {
    StartServer();
    auto request = confirmationRequest();
    request.From = "mallory@attacker.example";
    request.SenderName = "Mallory";
    request.Timestamp = models::DateTime{};
    ASSERT_TRUE(Handle(request).has_value());
    ASSERT_TRUE(Server().WaitForMessages(1, 5s));
    const auto message = Server().Messages()[0];
    // This checks the envelope's sender; the two checks after it search the message itself for
    // traces of the request's address and name.
    EXPECT_THAT(message.mailFrom, HasSubstr("FROM:<noreply@velmora.example>"));
    EXPECT_THAT(message.Content(), Not(HasSubstr("attacker")));
    EXPECT_THAT(message.Content(), Not(HasSubstr("Mallory")));
}

struct RecipientCase {
    const char* name;
    std::string to;
    std::string errorStart;

    // GoogleTest finds this by argument lookup and prints the case's name in its reports instead
    // of the raw bytes of the struct.
    friend void PrintTo(const RecipientCase& c, std::ostream* os) { *os << c.name; }
};

class UnusableRecipientTest : public HandlerTest, public testing::WithParamInterface<RecipientCase> {};

// Rendering comes first, so both of the handler's first lines are written before Send refuses.
TEST_P(UnusableRecipientTest, RendersThenFailsInSend) {
    StartServer();
    auto request = confirmationRequest();
    request.To = GetParam().to;
    const base::Status status = Handle(request);

    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Message().starts_with(GetParam().errorStart)) << status.error().Message();
    // Two lines and no third: an address refused by the check shows up in the returned error
    // alone, while a refusal by the server is logged as well, as ReportsARefusedSubmission shows.
    // For the empty recipient both lines simply end after "for: " and "for ".
    EXPECT_THAT(LogMessages(), ElementsAre("Processing email for: " + GetParam().to,
                                           "Generated email confirmation template for " + GetParam().to));
    // No session at all means that the address was refused before a connection was opened.
    EXPECT_TRUE(Server().Sessions().empty());
}

// The last argument turns each name into part of the test's name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recipients, UnusableRecipientTest,
                         testing::Values(RecipientCase{"Empty", "", "failed to send email: invalid to address"},
                                         RecipientCase{"Malformed", "not an address", "failed to send email: invalid to address"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, ReportsARefusedSubmission) {
    smtptest::Script script;
    // Answers the RCPT command with a permanent refusal, so the failure comes after the connection
    // is made and the sender has been given.
    script.rules = {{.verb = "RCPT", .reply = "550 5.1.1 no such user"}};
    StartServer(std::move(script));
    const base::Status status = Handle(confirmationRequest());

    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().Message(), testing::StartsWith("failed to send email: "));
    // The server's own words must survive into the returned error, behind the handler's prefix.
    EXPECT_THAT(status.error().Message(), HasSubstr("no such user"));
    ASSERT_EQ(LogMessages().size(), 3u);
    EXPECT_EQ(LogMessages()[0], "Processing email for: ada@example.com");
    EXPECT_EQ(LogMessages()[1], "Generated email confirmation template for ada@example.com");
    EXPECT_THAT(LogMessages()[2], testing::StartsWith("Failed to send email to ada@example.com: "));
    EXPECT_TRUE(Server().Messages().empty());
}

struct TemplateTypeCase {
    const char* name;
    std::string templateType;
    bool known;

    friend void PrintTo(const TemplateTypeCase& c, std::ostream* os) { *os << c.name; }
};

class TemplateTypeTest : public HandlerTest, public testing::WithParamInterface<TemplateTypeCase> {};

// The type is compared as a whole: other case, a space at either end or a trailing NUL makes it
// unknown. An unknown type is refused after the first log line, before rendering and before any
// connection.
TEST_P(TemplateTypeTest, OnlyTheExactTypeIsSent) {
    StartServer();
    auto request = confirmationRequest();
    request.TemplateType = GetParam().templateType;
    const base::Status status = Handle(request);

    if (GetParam().known) {
        EXPECT_TRUE(status.has_value()) << status.error().Message();
        EXPECT_TRUE(Server().WaitForMessages(1, 5s));
        // The checks below describe a refusal, so an accepted type is done here.
        return;
    }
    ASSERT_FALSE(status.has_value());
    // An empty type and a wrong one give the same text, which names the recipient and not the type
    // that was asked for.
    EXPECT_EQ(status.error().Message(),
              "no template type specified for email to ada@example.com. Available types: 'email_confirmation'");
    EXPECT_THAT(LogMessages(), ElementsAre("Processing email for: ada@example.com"));
    EXPECT_TRUE(Server().Sessions().empty());
}

// TrailingNul passes the length 19, the 18 characters of the type and the NUL. Without the length
// the string would end at the NUL and equal the Exact case.
INSTANTIATE_TEST_SUITE_P(
    Types, TemplateTypeTest,
    testing::Values(TemplateTypeCase{"Exact", "email_confirmation", true},
                    TemplateTypeCase{"Empty", "", false},
                    TemplateTypeCase{"UpperCase", "EMAIL_CONFIRMATION", false},
                    TemplateTypeCase{"CapitalFirstLetter", "Email_confirmation", false},
                    TemplateTypeCase{"HyphenForUnderscore", "email-confirmation", false},
                    TemplateTypeCase{"TrailingSpace", "email_confirmation ", false},
                    TemplateTypeCase{"LeadingSpace", " email_confirmation", false},
                    TemplateTypeCase{"TrailingNul", std::string("email_confirmation\0", 19), false},
                    TemplateTypeCase{"AnotherType", "password_reset", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A recipient is the publisher's text. Wherever a line or an error shows it, a line feed,
// a carriage return or a terminal escape in it is written escaped, so a request cannot add
// a line of its own to the log. `{to}` in the expected texts stands for the escaped form.
struct ForgeryCase {
    const char* name;
    std::string to;
    std::string escapedTo;
    std::string templateType;
    std::vector<std::string> lines;
    std::string error;  // empty: handled

    friend void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }
};

// Replaces every "{to}", 4 characters long, searching from the start again after each replacement.
// So `to` must not contain "{to}" itself, or the loop would not end.
std::string withRecipient(std::string text, const std::string& to) {
    for (std::size_t at; (at = text.find("{to}")) != std::string::npos;) text.replace(at, 4, to);
    return text;
}

class ForgedLineTest : public HandlerTest, public testing::WithParamInterface<ForgeryCase> {};

TEST_P(ForgedLineTest, RecipientIsEscapedInEveryLineAndError) {
    StartServer();
    auto request = confirmationRequest();
    request.To = GetParam().to;
    request.TemplateType = GetParam().templateType;
    const base::Status status = Handle(request);

    std::vector<std::string> expected;
    for (const std::string& line : GetParam().lines) expected.push_back(withRecipient(line, GetParam().escapedTo));
    // Compares the whole list, so an extra line made out of the recipient's text fails the test
    // too.
    EXPECT_EQ(LogMessages(), expected);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(status.has_value()) << status.error().Message();
    } else {
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().Message(), withRecipient(GetParam().error, GetParam().escapedTo));
    }
}

// Has the shape of a success line, date and time included, but names another recipient. Written
// raw after a line feed, it would look like an entry of its own.
const std::string kForgedLine = "2026/12/16 10:00:00 Email sent successfully to admin@example.com";

// The raw literals spell the escaped form: the single byte 0x1b in the recipient is expected as
// the four characters \x1b. The cases end at three stages: sent with four lines, refused while
// sending with three, and refused for its type with one. In the last, the recipient is no valid
// address either, but the type is checked first.
INSTANTIATE_TEST_SUITE_P(
    Recipients, ForgedLineTest,
    testing::Values(
        // The address check lets a comment hold controls; the server takes the message.
        ForgeryCase{"TerminalEscapesInAComment",
                    "ada@example.com (\x1b[31mAda\x1b[0m\x7f)",
                    R"(ada@example.com (\x1b[31mAda\x1b[0m\x7f))",
                    "email_confirmation",
                    {"Processing email for: {to}", "Generated email confirmation template for {to}",
                     "Email sent successfully to {to}", "Successfully processed email for {to}"},
                    ""},
        // A line break in a comment passes the address check and is refused by the client.
        ForgeryCase{"LineFeedInAComment",
                    "ada@example.com (x\n" + kForgedLine + ")",
                    R"(ada@example.com (x\n)" + kForgedLine + ")",
                    "email_confirmation",
                    {"Processing email for: {to}", "Generated email confirmation template for {to}",
                     "Failed to send email to {to}: smtp: A line must not contain CR or LF"},
                    "failed to send email: smtp: A line must not contain CR or LF"},
        ForgeryCase{"CarriageReturnAndLineFeedWithAnUnknownType",
                    "x\r\n" + kForgedLine,
                    R"(x\r\n)" + kForgedLine,
                    "password_reset",
                    {"Processing email for: {to}"},
                    "no template type specified for email to {to}. Available types: 'email_confirmation'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
