// Messages signed by the signer, judged by python3-dkim and OpenDKIM, which read the key
// from the record the signer prints for DNS; and the same messages changed after signing,
// which both must refuse.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dkim/signer.hpp"
#include "dkim_judges/judges.hpp"
#include "dkim_judges/signing_test.hpp"

namespace {

const std::vector<dkim::HeaderField> kFields = {
    {"From", " Velmora <accounts@velmora.example>"},
    {"To", " =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.com>"},
    {"Subject", " =?UTF-8?Q?Best=C3=A4tige_deine_E-Mail-Adresse?="},
    {"Date", " Mon, 4 Jan 2027 13:05:09 +0100"},
    {"Message-ID", " <3f9a1c77e2b04d1a@velmora.example>"},
    {"MIME-Version", " 1.0"},
    {"Content-Type", " text/html;\r\n charset=utf-8"},
    {"Content-Transfer-Encoding", " quoted-printable"},
    {"X-Not-Signed", " left out of h="},
};

const std::string kBody =
    "<!DOCTYPE html>\r\n"
    "<p class=3D\"welcome-text\">Hello J=C3=BCrgen,</p>  \r\n"
    "<p>A line long enough to need a soft break, so that the body has one of thos=\r\n"
    "e too.</p>\r\n"
    "\r\n"
    "\r\n";

std::string wire(const std::string& signature, const std::vector<dkim::HeaderField>& fields, const std::string& body) {
    std::string message = signature;
    for (const auto& field : fields) message += field.Name + ":" + field.Value + "\r\n";
    return message + "\r\n" + body;
}

struct KeyCase {
    const char* name;
    std::vector<std::string> genpkey;  // the openssl genpkey options
    const char* algorithm;

    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class Judges : public dkimjudge::SigningTest<KeyCase> {
protected:
    std::string Signed(const std::vector<dkim::HeaderField>& fields, const std::string& body) const {
        const auto signature = signer_->Sign(fields, body);
        EXPECT_TRUE(signature) << signature.error().Message();
        if (!signature) return "";
        EXPECT_NE(signature->find("a=" + std::string(GetParam().algorithm) + ";"), std::string::npos) << *signature;
        return *signature;
    }

    void ExpectBothVerify(const std::string& message) const {
        const auto python = dkimjudge::PythonDkimVerifies(message, record_);
        EXPECT_TRUE(python) << python.error().Message() << "\n" << message;
        const auto opendkim = dkimjudge::OpendkimVerifies(message, record_, dir_);
        EXPECT_TRUE(opendkim) << opendkim.error().Message() << "\n" << message;
    }

    void ExpectBothRefuse(const std::string& message) const {
        EXPECT_FALSE(dkimjudge::PythonDkimVerifies(message, record_)) << message;
        // Refused for the signature, not for the message's form.
        const auto opendkim = dkimjudge::OpendkimVerifies(message, record_, dir_);
        ASSERT_FALSE(opendkim) << message;
        EXPECT_THAT(opendkim.error().Message(), testing::HasSubstr("Bad signature"));
    }
};

TEST_P(Judges, VerifyTheSignedMessage) {
    ExpectBothVerify(wire(Signed(kFields, kBody), kFields, kBody));
}

// What relays may do to a message without breaking a relaxed signature: refold a field,
// change the white space inside a line, add empty lines at the end, pass LF for CR LF.
TEST_P(Judges, VerifyTheMessageThroughRelaxedChanges) {
    const std::string signature = Signed(kFields, kBody);
    auto refolded = kFields;
    refolded[1].Value = "\r\n\t=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=\r\n  <juergen@example.com>";
    refolded[6].Value = " text/html;  charset=utf-8 ";
    std::string body = kBody;
    body.replace(body.find("Hello J"), 7, "Hello \t J");
    body += "\r\n\r\n";
    ExpectBothVerify(wire(signature, refolded, body));
    std::string lineFeeds = wire(signature, kFields, kBody);
    for (std::size_t at; (at = lineFeeds.find("\r\n")) != std::string::npos;) lineFeeds.erase(at, 1);
    ExpectBothVerify(lineFeeds);
}

// A signed field or the body changed after signing, or a signed field added.
TEST_P(Judges, RefuseTheMessageChangedAfterSigning) {
    const std::string signature = Signed(kFields, kBody);
    auto subject = kFields;
    subject[2].Value = " Confirm your e-mail address";
    ExpectBothRefuse(wire(signature, subject, kBody));
    std::string body = kBody;
    body.replace(body.find("Hello"), 5, "Hallo");
    ExpectBothRefuse(wire(signature, kFields, body));
    // h= names Subject once, so a verifier reads the bottom one: a Subject added below
    // the signed one is the one it checks.
    auto added = kFields;
    added.push_back({"Subject", " Your account is locked"});
    // OpenDKIM refuses any message with two Subject fields as malformed, before it looks
    // at a signature: only python3-dkim is asked.
    EXPECT_FALSE(dkimjudge::PythonDkimVerifies(wire(signature, added, kBody), record_));
}

INSTANTIATE_TEST_SUITE_P(Keys, Judges,
                         testing::Values(KeyCase{"Rsa2048", dkimjudge::kRsa2048, "rsa-sha256"},
                                         KeyCase{"Ed25519", dkimjudge::kEd25519, "ed25519-sha256"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
