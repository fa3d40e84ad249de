// The text rendering of the real confirmation e-mail, as the text part carries it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "html/text_rendering.hpp"
#include "templates/templates.hpp"

namespace {

// The footer's year is the clock's: any four digits are taken for it.
std::string renderedText(templates::EmailTemplateData data) {
    auto html = templates::GenerateEmailConfirmationTemplate(std::move(data));
    EXPECT_TRUE(html) << html.error().Message();
    if (!html) return "";
    return std::regex_replace(html::RenderText(*html), std::regex("\u00a9 [0-9]{4} Velmora"), "\u00a9 YEAR Velmora");
}

templates::EmailTemplateData sample() {
    templates::EmailTemplateData data;
    data.FirstName = "Ada";
    data.LastName = "Lovelace";
    data.UserName = "ada";
    data.Email = "ada.lovelace@example.com";
    data.UserType = "student";
    data.ConfirmationLink = "https://velmora.example/confirm?token=3f9a1c77e2";
    return data;
}

TEST(TemplateTextRendering, IsTheWholeEmailWithoutMarkup) {
    EXPECT_EQ(renderedText(sample()),
              "\U0001F680\n"
              "\n"
              "Welcome to Velmora!\n"
              "===================\n"
              "\n"
              "Your learning journey begins here\n"
              "\n"
              "Hello Ada Lovelace,\n"
              "\n"
              "Welcome to Velmora! We're thrilled to have you join our growing\n"
              "community of learners and educators. To get started and unlock all the\n"
              "features of your account, please confirm your email address.\n"
              "\n"
              "Account Information\n"
              "Username: ada\n"
              "Email: ada.lovelace@example.com\n"
              "Account Type: student\n"
              "Get Started in 3 Simple Steps\n"
              "1\n"
              "Click the confirmation button below\n"
              "2\n"
              "Verify your email address\n"
              "3\n"
              "Start your learning journey!\n"
              "Confirm Email Address <https://velmora.example/confirm?token=3f9a1c77e2>\n"
              "\n"
              "If the button doesn't work, copy and paste this link into your browser:\n"
              "\n"
              "https://velmora.example/confirm?token=3f9a1c77e2\n"
              "\n"
              "Click to copy \u2022 Link expires in 24 hours\n"
              "\n"
              "Need Assistance?\n"
              "\n"
              "If you didn't create this account or need help, please contact our\n"
              "support team immediately.\n"
              "\n"
              "For security reasons, this confirmation link will expire in 24 hours.\n"
              "\n"
              "\u2728\n"
              "\n"
              "Transforming education through innovative technology and collaborative\n"
              "learning.\n"
              "\n"
              "Have questions? Contact Support <https://www.velmora.com/support>\n"
              "\n"
              "\u00a9 YEAR Velmora. All rights reserved.\n");
}

// The fields come back as the request wrote them, whatever the HTML had to escape; a link
// the button refuses is not written out as one, and a field's line breaks are spaces.
TEST(TemplateTextRendering, ShowsTheFieldsAsWritten) {
    auto data = sample();
    data.FirstName = "Ada & \"Bo\" <b>";
    data.LastName = "O'Neil\r\nBcc: x";
    data.ConfirmationLink = "https://velmora.example/confirm?token=a+b&next=/home";
    const std::string text = renderedText(data);
    EXPECT_NE(text.find("Hello Ada & \"Bo\" <b> O'Neil Bcc: x,\n"), std::string::npos) << text;
    // Too long for the line of its text: the target goes whole on the next.
    EXPECT_NE(text.find("Confirm Email Address\n<https://velmora.example/confirm?token=a+b&next=/home>\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;

    data.ConfirmationLink = "javascript:alert(1)";
    const std::string refused = renderedText(data);
    EXPECT_NE(refused.find("Start your learning journey!\nConfirm Email Address\n"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("<javascript:"), std::string::npos) << refused;
}

}  // namespace
