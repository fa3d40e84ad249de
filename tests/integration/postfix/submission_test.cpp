// The SMTP client against the rig's Postfix submission service: STARTTLS with the
// certificate checked against the test CA, AUTH PLAIN checked by Dovecot, strict
// envelopes, and the message read back from the Maildir it was delivered to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "rig/postfix.hpp"
#include "rig/unique_name.hpp"
#include "smtp/client.hpp"
#include "trust_test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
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
        const std::string address = host + ":" + std::to_string(postfix_->Settings().submissionPort);
        const std::array<std::string_view, 1> recipients = {recipient};
        const std::array<std::string_view, 1> pieces = {message};
        const smtp::Submission submission{address, {"", credentials.user, credentials.password, host}, kFrom,
                                          recipients, pieces};
        // Bounds for a server that hangs, far above what a working one needs.
        smtp::TimeLimits limits;
        limits.Connect = limits.Greeting = limits.Command = limits.DataCommand = limits.DataBlock =
            limits.DataEnd = 30s;
        asio::io_context io;
        std::optional<base::Status> result;
        asio::co_spawn(io, smtp::SendMail(submission, limits),
                       [&](std::exception_ptr, base::Status status) { result = std::move(status); });
        io.run();
        return result.value_or(base::Fail("the submission never finished"));
    }

    // Nothing for `recipient` arrived and nothing is on its way.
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

}  // namespace
