// The SMTP client against the rig's Postfix submission service: STARTTLS with the
// certificate checked against the test CA, AUTH PLAIN checked by Dovecot, strict
// envelopes, and the message read back from the Maildir it was delivered to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "rig/postfix.hpp"
#include "rig/unique_name.hpp"
#include "submission/postfix_submission.hpp"
#include "trust_test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::MatchesRegex;
using testing::SizeIs;
using testing::StartsWith;

constexpr auto kDeliveryTimeout = 30s;
constexpr std::string_view kFrom = "no-reply@velmora.example";

struct Credentials {
    std::string user;
    std::string password;
};

class PostfixSubmission : public testing::Test {
protected:
    void SetUp() override {
        auto postfix = rig::Postfix::FromEnvironment();
        ASSERT_TRUE(postfix) << postfix.error().Message();
        postfix_.emplace(*postfix);
        auto ca = postfix_->Ca();
        ASSERT_TRUE(ca) << ca.error().Message();
        trustTheTestCa(*ca);
        recipient_ = rig::UniqueName("ada") + "@example.com";
    }

    Credentials RigAccount() const { return {postfix_->Settings().user, postfix_->Settings().password}; }

    // One submission to the submission port, addressed by `host`, with `message` as the
    // message bytes and `recipient` as the one envelope recipient.
    base::Status Submit(const std::string& host, const Credentials& credentials, std::string_view recipient,
                        std::string_view message) const {
        return rig::SubmitToPostfix(postfix_->Settings(), {host, credentials.user, credentials.password}, kFrom,
                                    recipient, message);
    }

    // Nothing for `recipient` arrived and nothing is on its way. The queue is shared with
    // the tests that run beside this one: only its messages for `recipient` count.
    void ExpectNothingDelivered(std::string_view recipient) const {
        const auto empty = postfix_->QueueIsEmptyFor(recipient);
        ASSERT_TRUE(empty) << empty.error().Message();
        EXPECT_TRUE(*empty);
        const auto delivered = postfix_->DeliveredTo(recipient);
        ASSERT_TRUE(delivered) << delivered.error().Message();
        EXPECT_THAT(*delivered, SizeIs(0));
    }

    std::optional<rig::Postfix> postfix_;
    std::string recipient_;
};

// By IP address and by name: the certificate names both.
class PostfixSubmissionByHost : public PostfixSubmission, public testing::WithParamInterface<const char*> {};

TEST_P(PostfixSubmissionByHost, DeliversOnceWithHeaderAndBodyIntactAndNothingAdded) {
    const std::string subject = "Gr\xc3\xbc\xc3\x9f" "e aus Velmora";
    const std::string header = "To: " + recipient_ + "\r\nSubject: " + subject + "\r\nFrom: Velmora <" +
                               std::string(kFrom) +
                               ">\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n";
    // Lines that end in LF alone, lines that start with a full stop, non-ASCII text, and
    // no line end at the very end.
    const std::string body = "<p>Gr\xc3\xbc\xc3\x9f" "e</p>\n.\n..two dots\n.hidden\r\nlast";

    const auto sent = Submit(GetParam(), RigAccount(), recipient_, header + body);
    ASSERT_TRUE(sent) << sent.error().Message();

    const auto delivered = postfix_->AwaitDelivered(recipient_, 1, kDeliveryTimeout);
    ASSERT_TRUE(delivered) << delivered.error().Message();
    ASSERT_THAT(*delivered, SizeIs(1));
    const rig::DeliveredMessage& message = delivered->front();
    EXPECT_THAT(message.Values("From"), ElementsAre("Velmora <no-reply@velmora.example>"));
    EXPECT_THAT(message.Values("To"), ElementsAre(recipient_));
    EXPECT_THAT(message.Values("Subject"), ElementsAre(subject));
    EXPECT_THAT(message.Values("MIME-Version"), ElementsAre("1.0"));
    EXPECT_THAT(message.Values("Content-Type"), ElementsAre("text/html; charset=\"UTF-8\""));
    EXPECT_THAT(message.Values("Return-Path"), ElementsAre("<no-reply@velmora.example>"));
    // The rig's Postfix, like a stock one for a client on another host, adds neither:
    // a message without them arrives without them.
    EXPECT_THAT(message.Values("Date"), testing::IsEmpty());
    EXPECT_THAT(message.Values("Message-ID"), testing::IsEmpty());
    // ESMTPSA, or UTF8SMTPSA for a client that asked for SMTPUTF8: over TLS, authenticated.
    EXPECT_THAT(message.Values("Received"), ElementsAre(MatchesRegex(".* with (ESMTPSA|UTF8SMTPSA) .*")));
    // The Maildir keeps LF line ends; the dots that were doubled on the wire are single.
    EXPECT_EQ(message.body, "<p>Gr\xc3\xbc\xc3\x9f" "e</p>\n.\n..two dots\n.hidden\nlast\n");
}

INSTANTIATE_TEST_SUITE_P(Hosts, PostfixSubmissionByHost, testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) { return info.index == 0 ? "Ipv4Address" : "Localhost"; });

struct RefusedLogin {
    const char* name;
    bool wrongUser;
    friend void PrintTo(const RefusedLogin& c, std::ostream* os) { *os << c.name; }
};

class PostfixSubmissionRefused : public PostfixSubmission, public testing::WithParamInterface<RefusedLogin> {};

TEST_P(PostfixSubmissionRefused, FailsWith535AndDeliversNothing) {
    Credentials credentials = RigAccount();
    (GetParam().wrongUser ? credentials.user : credentials.password) += "x";
    const auto sent = Submit("127.0.0.1", credentials, recipient_, "Subject: refused\r\n\r\nbody\r\n");
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Message(), StartsWith("535 "));
    ExpectNothingDelivered(recipient_);
}

INSTANTIATE_TEST_SUITE_P(Logins, PostfixSubmissionRefused,
                         testing::Values(RefusedLogin{"WrongPassword", false}, RefusedLogin{"UnknownUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rig's Postfix checks envelopes strictly: an address with its display name, as the
// header carries it, is no envelope address.
TEST_F(PostfixSubmission, RefusesADisplayNameInTheEnvelopeWith501) {
    const std::string recipient = "Ada <" + recipient_ + ">";
    const auto sent = Submit("127.0.0.1", RigAccount(), recipient, "To: " + recipient + "\r\n\r\nbody\r\n");
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().Message(), StartsWith("501 "));
    ExpectNothingDelivered(recipient_);
}

// The lines of Postfix's log, once `done` holds for them; an error naming the log after
// `timeout` (a bound for a hung rig, far above what the log needs).
template <class Done>
base::Result<std::vector<std::string>> awaitLog(const std::string& path, Done done, std::chrono::milliseconds timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream file(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(std::move(line));
        if (done(lines)) return lines;
        if (std::chrono::steady_clock::now() > giveUp) return base::Fail("not found in Postfix's log " + path);
        std::this_thread::sleep_for(20ms);
    }
}

// "smtpd[1234]:", the process that wrote a log line, or empty.
std::string smtpdOf(std::string_view line) {
    const std::size_t start = line.find("smtpd[");
    if (start == std::string_view::npos) return {};
    const std::size_t end = line.find("]:", start);
    return end == std::string_view::npos ? std::string() : std::string(line.substr(start, end + 2 - start));
}

// The log lines of the smtpd process whose line names `marker`, from that line to the one
// that ends its connection ("disconnect from", or "lost connection" when the client left
// without QUIT), once Postfix has written it.
base::Result<std::vector<std::string>> connectionLog(const std::string& path, const std::string& marker) {
    std::vector<std::string> found;
    auto ended = [&](const std::vector<std::string>& lines) {
        found.clear();
        std::string process;
        for (const std::string& line : lines) {
            if (process.empty() && line.find(marker) != std::string::npos) process = smtpdOf(line);
            if (process.empty() || smtpdOf(line) != process) continue;
            found.push_back(line);
            if (line.find(": disconnect from ") != std::string::npos ||
                line.find(": lost connection ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    if (auto lines = awaitLog(path, ended, kDeliveryTimeout); !lines) return base::Fail(lines.error());
    return found;
}

// A refused recipient is followed by QUIT: Postfix sees the client leave in order, not
// "lost connection after RCPT".
TEST_F(PostfixSubmission, RefusedRecipientIsFollowedByQuit) {
    const std::string recipient = "refused-" + recipient_;
    const auto sent = Submit("127.0.0.1", RigAccount(), recipient, "To: " + recipient + "\r\n\r\nbody\r\n");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "550 5.1.1 <" + recipient + ">: Recipient address rejected: Recipient refused by the rig");
    const auto log = connectionLog(postfix_->Settings().log, "to=<" + recipient + ">");
    ASSERT_TRUE(log) << log.error().Message();
    ASSERT_FALSE(log->empty());
    EXPECT_THAT(log->back(), HasSubstr(": disconnect from "));
    EXPECT_THAT(log->back(), HasSubstr(" quit=1 "));
    for (const std::string& line : *log) EXPECT_THAT(line, Not(HasSubstr("lost connection"))) << line;
    ExpectNothingDelivered(recipient);
}

}  // namespace
