/*
 * Renders the confirmation email through templates::GenerateEmailConfirmationTemplate and checks
 * the resulting HTML as text. Most tests fill an EmailTemplateData, pass it to render, and cut out
 * the piece of interest with between, using surrounding markup as markers, so those markers must
 * match the template character for character. One test compares the whole document with a copy
 * built from the raw template, and the last compares output made on several threads with a later
 * single render.
 */
#include "templates/templates.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "templates/email_confirmation_html.hpp"

namespace {

// tm_year counts from 1900, so a stored 125 means 2025.
std::int64_t localYear() { return base::platform::LocalTime(std::time(nullptr)).tm_year + 1900; }

// The text between the first `prefix` and the next `suffix` after it.
std::string between(const std::string& text, std::string_view prefix, std::string_view suffix) {
    // A missing marker yields a visible placeholder instead of an empty string, because several
    // tests expect an empty field and would otherwise pass when the markup is gone.
    const std::size_t start = text.find(prefix);
    if (start == std::string::npos) return "<prefix missing>";
    const std::size_t from = start + prefix.size();
    const std::size_t end = text.find(suffix, from);
    if (end == std::string::npos) return "<suffix missing>";
    return text.substr(from, end - from);
}

std::string render(templates::EmailTemplateData data) {
    auto html = templates::GenerateEmailConfirmationTemplate(std::move(data));
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a successful result. The test then continues with an empty string.
    EXPECT_TRUE(html) << html.error().Message();
    return html ? *html : std::string();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement containing the pattern is not
    // replaced again. The pattern must not be empty, or the loop would never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The document file as a reader would expect to receive it with every field empty: the
// style comments each become one space, the script's line comment is gone up to its line
// end, and the placeholders hold their values.
std::string expectedEmptyDocument(std::int64_t year) {
    std::string text(templates::kEmailConfirmationHtml);
    for (std::size_t at = text.find("/*"); at != std::string::npos; at = text.find("/*", at + 1)) {
        text.replace(at, text.find("*/", at) + 2 - at, " ");
    }
    const std::size_t script = text.find("<script>");
    // The search begins at the script tag, so slashes earlier in the document are left alone. Only
    // the first such comment is removed, and its newline stays.
    const std::size_t comment = text.find("// ", script);
    text.erase(comment, text.find('\n', comment) - comment);
    for (std::string_view field : {"FirstName", "LastName", "UserName", "Email", "UserType", "ConfirmationLink"}) {
        replaceAll(text, "{{" + std::string(field) + "}}", "");
    }
    replaceAll(text, "{{CurrentYear}}", std::to_string(year));
    return text;
}

TEST(EmailConfirmationTest, EmptyRecordRendersTheWholeDocument) {
    // The year is read on both sides of the render, so the test still holds if the new year begins
    // in between.
    const std::int64_t before = localYear();
    const std::string html = render({});
    const std::int64_t after = localYear();

    // The single space is the one separating first and last name in the template, and it remains
    // when both are empty.
    EXPECT_EQ(between(html, "<span class=\"welcome-name\">", "</span>"), " ");
    EXPECT_EQ(between(html, "<a href='", "'"), "");
    EXPECT_EQ(between(html, "<div class=\"confirmation-link\">", "</div>"), "");
    EXPECT_EQ(between(html, "<span class=\"detail-value\">", "</span>"), "");
    const std::string year = between(html, "&copy; ", " Velmora.");
    EXPECT_TRUE(year == std::to_string(before) || year == std::to_string(after)) << year;

    EXPECT_TRUE(html == expectedEmptyDocument(before) || html == expectedEmptyDocument(after))
        << "the document differs from the template text beyond placeholders and comments";
}

TEST(EmailConfirmationTest, CallersYearIsIgnored) {
    templates::EmailTemplateData data;
    data.CurrentYear = 1999;
    const std::int64_t before = localYear();
    const std::string year = between(render(data), "&copy; ", " Velmora.");
    EXPECT_TRUE(year == std::to_string(before) || year == std::to_string(localYear())) << year;
}

TEST(EmailConfirmationTest, TextFieldsAreEscapedWhereTheyStand) {
    templates::EmailTemplateData data;
    data.FirstName = "<b>Ada</b>";
    data.LastName = "O'Brien & Co";
    data.UserName = "ada+1";
    // The explicit length of 18 keeps the embedded NUL: five characters for the quoted name, one
    // NUL, twelve for the rest. The NUL is expected back as U+FFFD, the bytes EF BF BD.
    data.Email = std::string("\"ada\"\0@example.com", 18);
    data.UserType = "<script>alert(1)</script>";
    const std::string html = render(data);

    EXPECT_EQ(between(html, "<span class=\"welcome-name\">", "</span>,"), "&lt;b&gt;Ada&lt;/b&gt; O&#39;Brien &amp; Co");
    // Several rows share the detail-value class, so the label, newline and indentation are part of
    // the marker to select the right one.
    EXPECT_EQ(between(html, "Username:</span>\n                        <span class=\"detail-value\">", "</span>"),
              "ada&#43;1");
    EXPECT_EQ(between(html, "Email:</span>\n                        <span class=\"detail-value\">", "</span>"),
              "&#34;ada&#34;\xEF\xBF\xBD@example.com");
    EXPECT_EQ(between(html, "Account Type:</span>\n                        <span class=\"detail-value\">", "</span>"),
              "&lt;script&gt;alert(1)&lt;/script&gt;");
}

struct LinkCase {
    const char* name;
    std::string link;
    std::string href;
    std::string shown;

    // GoogleTest finds this by argument-dependent lookup and prints the case name for the
    // parameter.
    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class ConfirmationLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(ConfirmationLinkTest, ButtonGetsAFilteredUrlAndTheBoxShowsTheText) {
    templates::EmailTemplateData data;
    data.ConfirmationLink = GetParam().link;
    const std::string html = render(data);
    // The marker includes the class attribute, so an apostrophe that closed href early would leave
    // extra text in the result and fail the comparison.
    EXPECT_EQ(between(html, "<a href='", "' class=\"confirmation-button\">"), GetParam().href);
    EXPECT_EQ(between(html, "<div class=\"confirmation-link\">", "</div>"), GetParam().shown);
}

// Schemes other than http, https and mailto give "#unsafe-url" in the button, while the box still
// shows the escaped text. In accepted links a valid escape such as %20 is kept, but a percent sign
// without two hex digits is encoded, so %2G becomes %252G. Case names become part of the test
// names, so they must be unique and alphanumeric. The split literal before "b" stops the hex
// escape from absorbing that letter.
INSTANTIATE_TEST_SUITE_P(
    Links, ConfirmationLinkTest,
    testing::Values(
        LinkCase{"Https", "https://app.velmora.example/confirm?t=1", "https://app.velmora.example/confirm?t=1",
                 "https://app.velmora.example/confirm?t=1"},
        LinkCase{"HttpsMixedCase", "hTTpS://velmora.example/c", "hTTpS://velmora.example/c", "hTTpS://velmora.example/c"},
        LinkCase{"HttpUpperCase", "HTTP://VELMORA.EXAMPLE/C", "HTTP://VELMORA.EXAMPLE/C", "HTTP://VELMORA.EXAMPLE/C"},
        LinkCase{"Mailto", "mailto:help@velmora.example", "mailto:help@velmora.example", "mailto:help@velmora.example"},
        LinkCase{"Javascript", "javascript:alert('x')", "#unsafe-url", "javascript:alert(&#39;x&#39;)"},
        LinkCase{"Data", "data:text/html;base64,PHNjcmlwdD4=", "#unsafe-url", "data:text/html;base64,PHNjcmlwdD4="},
        LinkCase{"Ftp", "ftp://files.velmora.example/a", "#unsafe-url", "ftp://files.velmora.example/a"},
        LinkCase{"Tel", "tel:+15551234", "#unsafe-url", "tel:&#43;15551234"},
        LinkCase{"SpaceBeforeScheme", " https://velmora.example", "#unsafe-url", " https://velmora.example"},
        LinkCase{"RelativeWithAmpersandAndPlus", "/confirm?token=a+b&user=1", "/confirm?token=a&#43;b&amp;user=1",
                 "/confirm?token=a&#43;b&amp;user=1"},
        LinkCase{"Space", "/confirm?name=Ada Lovelace", "/confirm?name=Ada%20Lovelace", "/confirm?name=Ada Lovelace"},
        LinkCase{"ExistingEscapeKept", "/confirm?name=Ada%20L", "/confirm?name=Ada%20L", "/confirm?name=Ada%20L"},
        LinkCase{"BarePercent", "/confirm?off=50%", "/confirm?off=50%25", "/confirm?off=50%"},
        LinkCase{"PercentWithoutTwoHexDigits", "/c?p=%2G", "/c?p=%252G", "/c?p=%2G"},
        LinkCase{"NonAscii", "/confirm?name=Zoë", "/confirm?name=Zo%c3%ab", "/confirm?name=Zoë"},
        LinkCase{"Nul", std::string("/a\0b", 4), "/a%00b", "/a\xEF\xBF\xBD" "b"},
        LinkCase{"ApostropheCannotEndTheAttribute", "/x' onmouseover='alert(1)", "/x%27%20onmouseover=%27alert%281%29",
                 "/x&#39; onmouseover=&#39;alert(1)"},
        LinkCase{"MarkupCannotEndTheBox", "/x</div><script>", "/x%3c/div%3e%3cscript%3e", "/x&lt;/div&gt;&lt;script&gt;"}),
    [](const auto& info) { return std::string(info.param.name); });

// Run alone (as CTest runs each case), this also races the first parse of the template.
TEST(EmailConfirmationTest, ConcurrentCallsRenderTheSameDocument) {
    templates::EmailTemplateData data;
    data.FirstName = "Ada";
    data.ConfirmationLink = "https://velmora.example/c?t=1&u=2";

    constexpr int kThreads = 8;
    // Sized before any thread starts, so the references to its elements stay valid and each thread
    // appends only to its own vector.
    std::vector<std::vector<std::string>> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&data, &mine = outputs[i]] {
            for (int round = 0; round < 20; ++round) {
                auto html = templates::GenerateEmailConfirmationTemplate(data);
                // An error is stored as text, so it surfaces as a mismatch in the comparison after
                // the join.
                mine.push_back(html ? *html : "error: " + html.error().Message());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::string expected = render(data);
    // Since render returns an empty string on failure, this stops the test from accepting matching
    // but empty output.
    ASSERT_NE(expected.find("Ada"), std::string::npos);
    for (const auto& mine : outputs) {
        // Comparing inside ASSERT_TRUE limits the failure message to 200 characters instead of
        // printing two whole documents.
        for (const std::string& output : mine) ASSERT_TRUE(output == expected) << output.substr(0, 200);
    }
}

}  // namespace
