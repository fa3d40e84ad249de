/*
 * Checks the plain text that html::RenderText makes of HTML, comparing the whole output with the
 * expected text. One table of cases covers markup such as blocks, lists, links and character
 * references, and a second covers wrapping at 72 characters. A last test feeds untidy markup and
 * checks rules that hold for each line instead of an exact text.
 */
#include "html/text_rendering.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

struct TextCase {
    const char* name;
    std::string html;
    std::string text;

    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class RenderTextTest : public testing::TestWithParam<TextCase> {};

// Exact equality also fixes the blank lines between blocks and the single line feed at the end; an
// empty document gives an empty text without one.
TEST_P(RenderTextTest, RendersTheDocument) { EXPECT_EQ(html::RenderText(GetParam().html), GetParam().text); }

// Up to "twelve" this is 62 characters. With " thirteen" it is 71 and would fit in 72, but the
// list marker "1. " adds 3 and makes 74, so the item breaks there. The case thus shows that the
// marker counts towards the width.
const std::string kLongWords =
    "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";

// Underlines are as long as their heading: 5 signs for "Title", 8 for "Part two".
// LinkTargetCleaned trims the ends, drops CR, LF and 0x01, turns the inner space into %20 and the
// invalid byte 0xff into U+FFFD. References to NUL or to a surrogate become U+FFFD, while &#7;
// vanishes. ControlCharactersDropped joins separate literals because b and c are hex digits, which
// would otherwise be read as part of the escape before them.
INSTANTIATE_TEST_SUITE_P(
    Markup, RenderTextTest,
    testing::Values(
        TextCase{"Empty", "", ""},
        TextCase{"PlainText", "Hello", "Hello\n"},
        TextCase{"WhiteSpaceCollapses", "  Hello \r\n\t  world  ", "Hello world\n"},
        TextCase{"InlineElementsJoin", "<p>Hel<b>lo</b> <em>world</em></p>", "Hello world\n"},
        TextCase{"ParagraphsApart", "<p>One</p><p>Two</p>", "One\n\nTwo\n"},
        TextCase{"DivsOnLines", "<div>One</div><div>Two</div><div></div><div>Three</div>", "One\nTwo\nThree\n"},
        TextCase{"LineBreak", "<p>One<br>Two<br/>Three</p>", "One\nTwo\nThree\n"},
        TextCase{"HeadingsUnderlined", "<h1>Title</h1><p>Text</p><h2>Part two</h2>",
                 "Title\n=====\n\nText\n\nPart two\n--------\n"},
        TextCase{"BulletList", "<p>Steps:</p><ul><li>First</li><li>Second</li></ul><p>Done</p>",
                 "Steps:\n\n* First\n* Second\n\nDone\n"},
        TextCase{"NumberedList", "<ol><li>First<li>Second<li>Third</ol>", "1. First\n2. Second\n3. Third\n"},
        TextCase{"NestedList", "<ul><li>Fruit<ul><li>Apple</li><li>Pear</li></ul></li><li>Bread</li></ul>",
                 "* Fruit\n  * Apple\n  * Pear\n* Bread\n"},
        TextCase{"ListItemWrapsUnderItsText", "<ol><li>" + kLongWords + "</li></ol>",
                 "1. one two three four five six seven eight nine ten eleven twelve\n"
                 "   thirteen fourteen fifteen\n"},
        TextCase{"LinkWithItsTarget", "<p>Please <a href=\"https://a.example/x?y=1&amp;z=2\">confirm</a>.</p>",
                 "Please confirm <https://a.example/x?y=1&z=2>.\n"},
        TextCase{"LinkWhoseTextIsTheTarget", "<a href='https://a.example/'>https://a.example/</a>",
                 "https://a.example/\n"},
        TextCase{"MailtoLinkWhoseTextIsTheAddress", "<a href=\"mailto:help@a.example\">help@a.example</a>",
                 "help@a.example\n"},
        TextCase{"LinkWithoutText", "<a href=\"https://a.example/\"><img src=x></a>", "https://a.example/\n"},
        TextCase{"LinkTargetCleaned", "<a href=\" https://a.example/a\r\nb c\x01\xff \">go</a>",
                 "go <https://a.example/ab%20c\ufffd>\n"},
        TextCase{"FragmentLinkShowsItsTextOnly", "<a href=\"#unsafe-url\">Confirm</a>", "Confirm\n"},
        TextCase{"ImageAlt", "<p><img src=\"logo.png\" alt=\"Velmora\"> news</p>", "Velmora news\n"},
        TextCase{"HeadStyleScriptAndCommentsLeftOut",
                 "<html><head><title>T</title><style>p { color: red; }</style></head>"
                 "<body><!-- note --><script>if (a < b) document.write('x');</script><p>Body</p>"
                 "<noscript>n</noscript></body></html>",
                 "Body\n"},
        TextCase{"EndTagOfScriptInAnyCase", "<script>x</SCRIPT >After", "After\n"},
        TextCase{"DoctypeLeftOut", "<!DOCTYPE html><p>x</p>", "x\n"},
        TextCase{"ReferencesDecoded", "&lt;b&gt; &amp; &quot;q&quot; &#39;s&#x27; &#43;1 &copy; &bull; &euro;",
                 "<b> & \"q\" 's' +1 \u00a9 \u2022 \u20ac\n"},
        TextCase{"UnknownAndBrokenReferencesKept", "&nosuch; &amp &#xZZ; AT&T", "&nosuch; &amp &#xZZ; AT&T\n"},
        TextCase{"NumericReferenceOfNulIsReplaced", "a&#0;b&#xD800;c", "a\ufffdb\ufffdc\n"},
        TextCase{"ControlCharactersDropped", std::string("a\x01") + "b\x7f" + "c&#7;d", "abcd\n"},
        TextCase{"LessThanThatStartsNoTag", "<p>1 < 2 and 3 <= 4</p>", "1 < 2 and 3 <= 4\n"},
        TextCase{"TableRowsOnLines", "<table><tr><td>Name:</td><td>Ada</td></tr><tr><td>Type:</td><td>student</td></tr></table>",
                 "Name: Ada\nType: student\n"},
        TextCase{"RuleBetweenParagraphs", "<p>a</p><hr><p>b</p>",
                 "a\n\n------------------------------------\n\nb\n"},
        TextCase{"UnclosedTagEndsTheText", "<p>Seen</p><a href=\"x", "Seen\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WrapCase {
    const char* name;
    std::string text;
    std::string rendered;

    friend void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }
};

class WrapTest : public testing::TestWithParam<WrapCase> {};

// The text is put in as markup, so a reference such as &nbsp; is decoded before the line is
// wrapped.
TEST_P(WrapTest, WrapsAtSpaces) { EXPECT_EQ(html::RenderText("<p>" + GetParam().text + "</p>"), GetParam().rendered); }

// 118 characters, longer than a line can be. A link broken in two would no longer work, so it has
// to stay whole on a line of its own.
const std::string kUrl = "https://velmora.example/confirm?token=" + std::string(80, 'a');

// 70 + 1 + 2 characters make 73, one too many, so "yy" moves down. 35 + 1 + 36 make 72 and stay,
// though they take 108 bytes in UTF-8. In NoBreakSpaceHolds "24" alone would end at 71 and fit,
// but the no-break space ties it to "hours", which makes 77, so both move down together.
INSTANTIATE_TEST_SUITE_P(
    Lines, WrapTest,
    testing::Values(
        WrapCase{"ExactlyTheWidthStays", std::string(72, 'x'), std::string(72, 'x') + "\n"},
        WrapCase{"OneMoreBreaks", std::string(70, 'x') + " yy", std::string(70, 'x') + "\nyy\n"},
        WrapCase{"WidthCountsCharactersNotBytes", std::string(35, 'x') + " " + [] {
                     // Built in a loop because std::string's count constructor repeats a single
                     // char, and this character takes two bytes.
                     std::string s;
                     for (int i = 0; i < 36; ++i) s += "\u00fc";
                     return s;
                 }(),
                 std::string(35, 'x') + " " + [] {
                     std::string s;
                     for (int i = 0; i < 36; ++i) s += "\u00fc";
                     return s;
                 }() + "\n"},
        WrapCase{"LongWordWhole", "Open " + kUrl + " now", "Open\n" + kUrl + "\nnow\n"},
        WrapCase{"NoBreakSpaceHolds", std::string(68, 'x') + " 24&nbsp;hours",
                 std::string(68, 'x') + "\n24\u00a0hours\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the input, no line carries white space at its end or a control character.
TEST(RenderText, LinesAreCleanForAnyMarkup) {
    std::string html = "<div>  \t<p> x </p>\r\n<li>  </li><h3> </h3>\x01<br><br>  y  \n</div>";
    // Doubles the text three times, giving 8 copies, so the end of one copy also meets the start
    // of the next.
    for (int i = 0; i < 3; ++i) html += html;
    const std::string text = html::RenderText(html);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.ends_with(' ')) << text;
        // The cast matters where char is signed: bytes of 0x80 and above would be negative there
        // and fail the check.
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << text;
    }
    // Exactly one line feed ends the text, whatever breaks and empty blocks come last. This also
    // proves that the output is not empty, so the loop above had lines to check.
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
}

}  // namespace
