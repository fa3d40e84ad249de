// The signer on the service's own messages: the confirmation e-mail assembled as the
// sender assembles it (quoted-printable, encoded words, with and without the text
// rendering as its alternative part), its fields signed as the assembly hands them over,
// and the signature put in front with Message::Prepend; both verifiers must take it.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim/signer.hpp"
#include "dkim_judges/judges.hpp"
#include "dkim_judges/signing_test.hpp"
#include "email/message.hpp"
#include "html/text_rendering.hpp"
#include "mail/address.hpp"
#include "templates/templates.hpp"

namespace {

struct AssembledCase {
    const char* name;
    std::vector<std::string> genpkey;
    bool textPart;

    friend void PrintTo(const AssembledCase& c, std::ostream* os) { *os << c.name; }
};

class AssembledMessage : public dkimjudge::SigningTest<AssembledCase> {};

TEST_P(AssembledMessage, VerifiesWithTheSignatureInFront) {
    templates::EmailTemplateData data;
    data.FirstName = "J\u00fcrgen";
    data.LastName = "M\u00fcller";
    data.UserName = "juergen";
    data.Email = "juergen@example.com";
    data.UserType = "student";
    data.ConfirmationLink = "https://velmora.example/confirm?token=3f9a1c77e2";
    const auto html = templates::GenerateEmailConfirmationTemplate(data);
    ASSERT_TRUE(html) << html.error().Message();
    const std::string text = html::RenderText(*html);

    const std::string fromText = "Velmora <accounts@velmora.example>";
    const std::string toText = "J\u00fcrgen M\u00fcller <juergen@example.com>";
    const auto from = mail::ParseAddress(fromText);
    const auto to = mail::ParseAddress(toText);
    ASSERT_TRUE(from && to);
    const std::optional<std::string_view> textPart =
        GetParam().textPart ? std::optional<std::string_view>(text) : std::nullopt;
    email::Message message = email::AssembleMessage({.FromText = fromText, .From = *from, .ToText = toText, .To = *to,
                                                     .Subject = "Best\u00e4tige deine E-Mail-Adresse", .Html = *html,
                                                     .Text = textPart, .Date = "Mon, 4 Jan 2027 13:05:09 +0100",
                                                     .MessageId = "<3f9a1c77e2b04d1a@velmora.example>"},
                                                    3);

    std::vector<dkim::HeaderField> fields;
    for (const auto& field : message.Fields()) fields.push_back({field.Name, " " + field.Value});
    const auto signature = signer_->SignatureField(fields, message.Body());
    ASSERT_TRUE(signature) << signature.error().Message();
    // Every field the assembly wrote is one the signature covers, in the message's order.
    std::string names;
    for (const auto& field : message.Fields()) {
        names += (names.empty() ? "h=" : ":");
        for (char c : field.Name) names.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string bare = signature->Value;
    std::erase_if(bare, [](char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; });
    EXPECT_NE(bare.find(names + ";"), std::string::npos) << names << "\n" << signature->Value;
    message.Prepend({signature->Name, signature->Value});
    const std::string wire = message.HeaderBlock() + message.Body();
    ASSERT_TRUE(wire.starts_with("DKIM-Signature: v=1; ")) << wire.substr(0, 200);

    const auto python = dkimjudge::PythonDkimVerifies(wire, record_);
    EXPECT_TRUE(python) << python.error().Message() << "\n" << wire;
    const auto opendkim = dkimjudge::OpendkimVerifies(wire, record_, dir_);
    EXPECT_TRUE(opendkim) << opendkim.error().Message() << "\n" << wire;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, AssembledMessage,
    testing::Values(AssembledCase{"HtmlRsa2048", dkimjudge::kRsa2048, false},
                    AssembledCase{"HtmlEd25519", dkimjudge::kEd25519, false},
                    AssembledCase{"WithTextPartRsa2048", dkimjudge::kRsa2048, true},
                    AssembledCase{"WithTextPartEd25519", dkimjudge::kEd25519, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
