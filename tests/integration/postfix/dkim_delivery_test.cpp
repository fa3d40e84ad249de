// A signed message through the rig's Postfix: submitted with the SMTP client, read back
// from the Maildir as Postfix delivered it (trace fields added in front, LF line ends),
// and judged there by python3-dkim and OpenDKIM, for an RSA and an Ed25519 key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dkim/signer.hpp"
#include "dkim_judges/judges.hpp"
#include "dkim_judges/signing_test.hpp"
#include "rig/postfix.hpp"
#include "rig/unique_name.hpp"
#include "submission/postfix_submission.hpp"
#include "trust_test_ca.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeliveryTimeout = 30s;
constexpr std::string_view kFrom = "no-reply@velmora.example";

// A 7-bit body in quoted-printable, CR LF line ends, with a soft line break, a line that
// starts with a full stop (doubled on the wire, single again in the Maildir) and blanks
// at a line's end.
const std::string kBody =
    "<!DOCTYPE html>\r\n"
    "<p class=3D\"welcome-text\">Hello J=C3=BCrgen M=C3=BCller,</p>\r\n"
    "<p>Welcome to Velmora! We're thrilled to have you join our growing communi=\r\n"
    "ty of learners.</p>  \r\n"
    ".<a href=3D'https://velmora.example/confirm?token=3D3f9a1c77e2'>Confirm</a>\r\n"
    "<p>=E2=9C=A8 =C2=A9 2027 Velmora</p>\r\n";

struct KeyCase {
    const char* name;
    std::vector<std::string> genpkey;
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class PostfixDkim : public dkimjudge::SigningTest<KeyCase> {
protected:
    void SetUp() override {
        SigningTest::SetUp();
        if (HasFatalFailure()) return;
        auto postfix = rig::Postfix::FromEnvironment();
        ASSERT_TRUE(postfix) << postfix.error().Message();
        postfix_.emplace(*postfix);
        auto ca = postfix_->Ca();
        ASSERT_TRUE(ca) << ca.error().Message();
        trustTheTestCa(*ca);
        recipient_ = rig::UniqueName("juergen") + "@example.com";
    }

    std::optional<rig::Postfix> postfix_;
    std::string recipient_;
};

TEST_P(PostfixDkim, DeliveredMessageStillVerifies) {
    const std::vector<dkim::HeaderField> fields = {
        {"From", " Velmora <no-reply@velmora.example>"},
        {"To", " =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=\r\n <" + recipient_ + ">"},
        {"Subject", " =?UTF-8?Q?Best=C3=A4tige_deine_E-Mail-Adresse?="},
        {"Date", " Mon, 4 Jan 2027 13:05:09 +0100"},
        {"Message-ID", " <" + rig::UniqueName("id") + "@velmora.example>"},
        {"MIME-Version", " 1.0"},
        {"Content-Type", " text/html; charset=\"UTF-8\""},
        {"Content-Transfer-Encoding", " quoted-printable"},
    };
    const auto signature = signer_->Sign(fields, kBody);
    ASSERT_TRUE(signature) << signature.error().Message();
    std::string message = *signature;
    for (const auto& field : fields) message += field.Name + ":" + field.Value + "\r\n";
    message += "\r\n" + kBody;

    const auto sent = rig::SubmitToPostfix(postfix_->Settings(), rig::RigLogin(postfix_->Settings()), kFrom,
                                           recipient_, message);
    ASSERT_TRUE(sent) << sent.error().Message();
    const auto delivered = postfix_->AwaitDelivered(recipient_, 1, kDeliveryTimeout);
    ASSERT_TRUE(delivered) << delivered.error().Message();
    ASSERT_THAT(*delivered, testing::SizeIs(1));
    const rig::DeliveredMessage& copy = delivered->front();
    // Postfix added its trace fields and kept the signed ones as they were.
    EXPECT_THAT(copy.Values("Received"), testing::SizeIs(1));
    EXPECT_THAT(copy.Values("DKIM-Signature"), testing::SizeIs(1));
    EXPECT_THAT(copy.Values("Date"), testing::ElementsAre("Mon, 4 Jan 2027 13:05:09 +0100"));

    std::ifstream in(copy.file, std::ios::binary);
    std::stringstream stored;
    stored << in.rdbuf();
    const auto python = dkimjudge::PythonDkimVerifies(stored.str(), record_);
    EXPECT_TRUE(python) << python.error().Message() << "\n" << stored.str();
    const auto opendkim = dkimjudge::OpendkimVerifies(stored.str(), record_, dir_);
    EXPECT_TRUE(opendkim) << opendkim.error().Message() << "\n" << stored.str();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PostfixDkim,
    testing::Values(KeyCase{"Rsa2048", dkimjudge::kRsa2048}, KeyCase{"Ed25519", dkimjudge::kEd25519}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
