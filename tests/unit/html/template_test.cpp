#include "html/template.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Parses and runs `text` with the one field X set to `x`; the error text on failure.
std::string render(std::string_view text, std::string_view x) {
    auto parsed = html::Template::Parse("email", text);
    if (!parsed) return "error: " + parsed.error().Message();
    html::Fields fields;
    fields.Set("X", x);
    auto out = parsed->Execute(fields);
    return out ? *out : "error: " + out.error().Message();
}

struct RenderCase {
    const char* name;
    std::string text;
    std::string x;
    std::string rendered;

    friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
};

std::string caseName(const testing::TestParamInfo<RenderCase>& info) { return info.param.name; }

class AcceptedContextTest : public testing::TestWithParam<RenderCase> {};

TEST_P(AcceptedContextTest, EscapesForWhereThePlaceholderStands) {
    EXPECT_EQ(render(GetParam().text, GetParam().x), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, AcceptedContextTest,
    testing::Values(
        RenderCase{"Text", "<p>{{X}}</p>", "<i>'a'+b & c", "<p>&lt;i&gt;&#39;a&#39;&#43;b &amp; c</p>"},
        RenderCase{"BlanksInsideBraces", "<p>{{ X\t}}</p>", "a<b", "<p>a&lt;b</p>"},
        RenderCase{"SameFieldTwice", "{{X}}|{{X}}", "&", "&amp;|&amp;"},
        RenderCase{"TextAtStartAndEnd", "{{X}}<br>{{X}}", ">", "&gt;<br>&gt;"},
        RenderCase{"WholeHrefInApostrophes", "<a href='{{X}}'>go</a>", "/a b?c=1&d=+",
                   "<a href='/a%20b?c=1&amp;d=&#43;'>go</a>"},
        RenderCase{"UpperCaseAttributeName", "<A HREF='{{X}}'>go</A>", "javascript:x",
                   "<A HREF='#unsafe-url'>go</A>"},
        RenderCase{"SrcIsAUrlAttribute", "<img alt=\"{x}\" src='{{X}}'>", "\"", "<img alt=\"{x}\" src='%22'>"},
        RenderCase{"TitleText", "<title>{{X}}</title>", "<script>", "<title>&lt;script&gt;</title>"},
        RenderCase{"TextareaText", "<textarea><p>{{X}}</textarea>", "'", "<textarea><p>&#39;</textarea>"},
        RenderCase{"AfterAClosedElement", "<style>p{}</style>{{X}}", "+", "<style>p{}</style>&#43;"},
        RenderCase{"LessThanFollowedByBlank", "a < {{X}}", "b", "a < b"},
        RenderCase{"SingleBracesAreText", "{a} {{X}} }}", "b", "{a} b }}"},
        RenderCase{"DeclarationAndCommentKept", "<!DOCTYPE html><!-- n -->{{X}}", "&copy;",
                   "<!DOCTYPE html><!-- n -->&amp;copy;"},
        RenderCase{"EntityInTemplateKept", "&copy; {{X}}", "2024", "&copy; 2024"},
        RenderCase{"GreaterThanInsideQuotedValue", "<a title='x>y' href='{{X}}'>", "/", "<a title='x>y' href='/'>"}),
    caseName);

class RefusedContextTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RefusedContextTest, IsAParseErrorNamingTheTemplate) {
    auto parsed = html::Template::Parse("email", GetParam().text);
    ASSERT_FALSE(parsed) << "parsed: " << GetParam().text;
    EXPECT_EQ(parsed.error().Message(), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, RefusedContextTest,
    testing::Values(
        RenderCase{"Style", "<style>p { color: {{X}}; }</style>", "",
                   R"(template "email": line 1: placeholder "X" in a <style> element)"},
        RenderCase{"StyleComment", "<style>/* {{X}} */</style>", "",
                   R"(template "email": line 1: placeholder "X" in a <style> element)"},
        RenderCase{"Script", "<p></p>\n<script>\nvar a = '{{X}}';\n</script>", "",
                   R"(template "email": line 3: placeholder "X" in a <script> element)"},
        RenderCase{"OtherRawText", "<iframe>{{X}}</iframe>", "",
                   R"(template "email": line 1: placeholder "X" in a <iframe> element)"},
        RenderCase{"TagName", "<h{{X}}>", "", R"(template "email": line 1: placeholder "X" in a tag name)"},
        RenderCase{"EndTagName", "</h{{X}}>", "", R"(template "email": line 1: placeholder "X" in a tag name)"},
        RenderCase{"RightAfterLessThan", "a <{{X}}", "",
                   R"(template "email": line 1: placeholder "X" right after '<', where it could open a tag)"},
        RenderCase{"RightAfterEndTagOpener", "</{{X}}", "",
                   R"(template "email": line 1: placeholder "X" right after '<', where it could open a tag)"},
        RenderCase{"BetweenAttributes", "<a href='/' {{X}}>", "",
                   R"(template "email": line 1: placeholder "X" inside the tag <a>)"},
        RenderCase{"AttributeName", "<a data-{{X}}='1'>", "",
                   R"(template "email": line 1: placeholder "X" in an attribute name of <a>)"},
        RenderCase{"UnquotedUrl", "<a href={{X}}>", "",
                   R"(template "email": line 1: placeholder "X" in the unquoted value of attribute "href")"},
        RenderCase{"OtherAttribute", "<a class='{{X}}'>", "",
                   R"(template "email": line 1: placeholder "X" in the value of attribute "class", which is not a URL)"},
        RenderCase{"EventHandler", "<a onclick='{{X}}'>", "",
                   R"(template "email": line 1: placeholder "X" in the value of attribute "onclick", which is not a URL)"},
        RenderCase{"StyleAttribute", "<a style='color: {{X}}'>", "",
                   R"(template "email": line 1: placeholder "X" in the value of attribute "style", which is not a URL)"},
        RenderCase{"UrlInDoubleQuotes", "<a href=\"{{X}}\">", "",
                   R"(template "email": line 1: placeholder "X" in attribute "href" quoted with '"'; quote it with apostrophes)"},
        RenderCase{"UrlAfterAPrefix", "<a href='/confirm/{{X}}'>", "",
                   R"(template "email": line 1: placeholder "X" in part of the value of attribute "href")"},
        RenderCase{"UrlBeforeASuffix", "<a href='{{X}}/more'>", "",
                   R"(template "email": line 1: placeholder "X" in part of the value of attribute "href")"},
        RenderCase{"HtmlComment", "<!-- {{X}} -->", "",
                   R"(template "email": line 1: placeholder "X" in an HTML comment)"},
        RenderCase{"Doctype", "<!DOCTYPE {{X}}>", "",
                   R"(template "email": line 1: placeholder "X" in a markup declaration)"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Malformed, RefusedContextTest,
    testing::Values(
        RenderCase{"Unclosed", "<p>{{X</p>", "", R"(template "email": line 1: unclosed placeholder)"},
        RenderCase{"ClosedOnALaterLine", "<p>{{X\n}}</p>", "", R"(template "email": line 1: unclosed placeholder)"},
        RenderCase{"Empty", "a\n{{ }}", "", R"(template "email": line 2: bad placeholder "{{ }}")"},
        RenderCase{"NotAName", "{{X.Y}}", "", R"(template "email": line 1: bad placeholder "{{X.Y}}")"},
        RenderCase{"StartsWithDigit", "{{1X}}", "", R"(template "email": line 1: bad placeholder "{{1X}}")"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    EndsOutsideText, RefusedContextTest,
    testing::Values(
        RenderCase{"InsideATag", "<p>\n<a href='/'", "", R"(template "email": line 2: the tag <a> is never closed)"},
        RenderCase{"InsideAValue", "<a href='/>", "",
                   R"(template "email": line 1: the value of attribute "href" is never closed)"},
        RenderCase{"InsideAScript", "<script>var a;", "",
                   R"(template "email": line 1: the <script> element is never closed)"},
        RenderCase{"InsideATitle", "<title>{{X}}", "", R"(template "email": line 1: the <title> element is never closed)"},
        RenderCase{"InsideAComment", "<!-- a", "", R"(template "email": line 1: an HTML comment is never closed)"}),
    caseName);

class CommentStrippingTest : public testing::TestWithParam<RenderCase> {};

TEST_P(CommentStrippingTest, DropsCommentsOnlyInStyleAndScript) {
    EXPECT_EQ(render(GetParam().text, ""), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Style, CommentStrippingTest,
    testing::Values(
        RenderCase{"CommentBecomesOneSpace", "<style>a{}/* x */b{}</style>", "", "<style>a{} b{}</style>"},
        RenderCase{"MultiLineComment", "<style>\n  /* one\n two */\n  p{}\n</style>", "", "<style>\n   \n  p{}\n</style>"},
        RenderCase{"TwoComments", "<STYLE>/**/a/* b */c</STYLE>", "", "<STYLE> a c</STYLE>"},
        RenderCase{"CommentMarksInStringsKept", "<style>a{content:'/* no */';b:\"*/\"}</style>", "",
                   "<style>a{content:'/* no */';b:\"*/\"}</style>"},
        RenderCase{"UnquotedUrlKept", "<style>a{background:url(http://x/*y)}</style>", "",
                   "<style>a{background:url(http://x/*y)}</style>"},
        RenderCase{"QuotedUrlStringKept", "<style>a{b:url( 'x/*y' )}/*z*/</style>", "",
                   "<style>a{b:url( 'x/*y' )} </style>"},
        RenderCase{"UnclosedCommentRunsToTheEnd", "<style>a{}/* open</style>", "", "<style>a{} </style>"},
        RenderCase{"OutsideStyleKept", "<p>/* text */</p>", "", "<p>/* text */</p>"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Script, CommentStrippingTest,
    testing::Values(
        RenderCase{"LineCommentToTheLineEnd", "<script>\n  // says hi\n  a();\n</script>", "",
                   "<script>\n  \n  a();\n</script>"},
        RenderCase{"LineCommentAfterCode", "<script>a(); // b\r\nc();</script>", "", "<script>a(); \r\nc();</script>"},
        RenderCase{"LineCommentAtTheEnd", "<script>a(); // b</script>", "", "<script>a(); </script>"},
        RenderCase{"BlockCommentOnOneLine", "<script>a(/* x */b)</script>", "", "<script>a( b)</script>"},
        RenderCase{"BlockCommentOverLines", "<script>a/* x\n y */b</script>", "", "<script>a\nb</script>"},
        RenderCase{"SlashesInStringsKept", "<script>f('http://x', \"//\", '\\'//');</script>", "",
                   "<script>f('http://x', \"//\", '\\'//');</script>"},
        RenderCase{"SlashesInRegexKept", "<script>var r = /\\/\\//g; s.match(/[/]/)</script>", "",
                   "<script>var r = /\\/\\//g; s.match(/[/]/)</script>"},
        RenderCase{"RegexAfterReturn", "<script>return /a\\/\\/b/; // c</script>", "", "<script>return /a\\/\\/b/; </script>"},
        RenderCase{"DivisionThenComment", "<script>x = a / b; // c\ny = (a) / 2 // d</script>", "",
                   "<script>x = a / b; \ny = (a) / 2 </script>"},
        RenderCase{"TemplateLiteralKept", "<script>s = `//${a + `/*`}//`; // c</script>", "",
                   "<script>s = `//${a + `/*`}//`; </script>"},
        RenderCase{"ObjectInSubstitution", "<script>s = `${ {a: 1}.a }//`;</script>", "",
                   "<script>s = `${ {a: 1}.a }//`;</script>"},
        RenderCase{"OutsideScriptKept", "<p>// text</p>", "", "<p>// text</p>"}),
    caseName);

class ExecuteTest : public testing::Test {
protected:
    static html::Template parse(std::string_view text) {
        auto parsed = html::Template::Parse("email", text);
        EXPECT_TRUE(parsed) << parsed.error().Message();
        return std::move(*parsed);
    }
};

TEST_F(ExecuteTest, WritesIntegersInDecimal) {
    const html::Template page = parse("<p>{{N}}</p>");
    for (const auto& [number, text] : {std::pair<std::int64_t, std::string>{2025, "2025"},
                                       {0, "0"},
                                       {-7, "-7"},
                                       {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}}) {
        html::Fields fields;
        fields.Set("N", number);
        auto out = page.Execute(fields);
        ASSERT_TRUE(out) << out.error().Message();
        EXPECT_EQ(*out, "<p>" + text + "</p>");
    }
}

TEST_F(ExecuteTest, MissingFieldIsAnErrorWithNoOutput) {
    const html::Template page = parse("<p>{{A}}</p>\n<p>{{B}}</p>");
    html::Fields fields;
    fields.Set("A", "a");
    auto out = page.Execute(fields);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), R"(template "email": line 2: no field "B" in the data)");
}

TEST_F(ExecuteTest, EveryRunSeesOnlyItsOwnData) {
    const html::Template page = parse("<a href='{{L}}'>{{L}}</a>");
    html::Fields first;
    first.Set("L", "javascript:x");
    html::Fields second;
    second.Set("L", "/ok").Set("L", "/b c");  // setting again replaces

    ASSERT_EQ(page.Execute(first).value(), "<a href='#unsafe-url'>javascript:x</a>");
    EXPECT_EQ(page.Execute(second).value(), "<a href='/b%20c'>/b c</a>");
    EXPECT_EQ(page.Execute(first).value(), "<a href='#unsafe-url'>javascript:x</a>");
}

TEST_F(ExecuteTest, ALargeValueLeavesNothingBehind) {
    const html::Template page = parse("<p>{{X}}</p>");
    html::Fields large;
    const std::string quotes(20000, '"');
    large.Set("X", quotes);
    std::string expected = "<p>";
    for (std::size_t i = 0; i < quotes.size(); ++i) expected += "&#34;";
    EXPECT_EQ(page.Execute(large).value(), expected + "</p>");

    html::Fields small;
    small.Set("X", "a");
    EXPECT_EQ(page.Execute(small).value(), "<p>a</p>");
}

}  // namespace
