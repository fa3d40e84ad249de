#include "html/text_rendering.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "html/html_names.hpp"

namespace html {
namespace {


char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The named references worth reading in an e-mail's text; others stay as written.
constexpr std::array<std::pair<std::string_view, char32_t>, 27> kNamedReferences = {{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"bull", 0x2022},  {"middot", 0xB7},  {"laquo", 0xAB},
    {"raquo", 0xBB},   {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"euro", 0x20AC},  {"pound", 0xA3},   {"times", 0xD7},   {"deg", 0xB0},     {"rarr", 0x2192},
    {"larr", 0x2190},  {"shy", 0xAD},
}};

// The character a reference at the start of `text` ("&amp;", "&#39;", "&#x2022;") stands
// for and its length; nothing when the text starts with no reference that is known.
std::optional<std::pair<char32_t, std::size_t>> reference(std::string_view text) {
    const std::size_t semicolon = text.find(';');
    if (text.size() < 3 || text[0] != '&' || semicolon == std::string_view::npos || semicolon > 32) return std::nullopt;
    const std::string_view inside = text.substr(1, semicolon - 1);
    if (inside.starts_with('#')) {
        const bool hex = inside.size() > 1 && (inside[1] == 'x' || inside[1] == 'X');
        const std::string_view digits = inside.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        char32_t value = 0;
        for (char c : digits) {
            int digit = -1;
            if (isDigit(c)) digit = c - '0';
            else if (hex && lower(c) >= 'a' && lower(c) <= 'f') digit = lower(c) - 'a' + 10;
            if (digit < 0) return std::nullopt;
            value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
        }
        // As a browser reads them: NUL, surrogates and values past Unicode are U+FFFD.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = base::utf8::kReplacement;
        return std::pair{value, semicolon + 1};
    }
    for (const auto& [name, value] : kNamedReferences) {
        if (inside == name) return std::pair{value, semicolon + 1};
    }
    return std::nullopt;
}

// Character references decoded.
std::string decodeReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            if (const auto found = reference(text.substr(i))) {
                base::utf8::AppendCodePoint(out, found->first);
                i += found->second;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = base::utf8::DecodeCodePoint(text.substr(i));
        i += decoded.Size;
        if (decoded.CodePoint != 0xAD) ++width;  // a soft hyphen shows only at a break
    }
    return width;
}

struct Tag {
    std::string name;  // lower case
    bool end = false;
    std::vector<std::pair<std::string, std::string>> attributes;  // names in lower case, values decoded

    const std::string* Attribute(std::string_view attribute) const {
        for (const auto& [key, value] : attributes) {
            if (key == attribute) return &value;
        }
        return nullptr;
    }
};

// Reads the tag at the start of `text` (which starts with '<' and a letter, or "</" and a
// letter); returns it and its length, or nothing when the tag never closes.
std::optional<std::pair<Tag, std::size_t>> readTag(std::string_view text) {
    Tag tag;
    std::size_t i = 1;
    if (text[i] == '/') {
        tag.end = true;
        ++i;
    }
    while (i < text.size() && !isAsciiSpace(text[i]) && text[i] != '/' && text[i] != '>') tag.name.push_back(lower(text[i++]));
    for (;;) {
        while (i < text.size() && (isAsciiSpace(text[i]) || text[i] == '/')) ++i;
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '>') return std::pair{std::move(tag), i + 1};
        std::string name;
        while (i < text.size() && !isAsciiSpace(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=') {
            name.push_back(lower(text[i++]));
        }
        while (i < text.size() && isAsciiSpace(text[i])) ++i;
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && isAsciiSpace(text[i])) ++i;
            if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                const char quote = text[i++];
                const std::size_t close = text.find(quote, i);
                if (close == std::string_view::npos) return std::nullopt;
                value = decodeReferences(text.substr(i, close - i));
                i = close + 1;
            } else {
                const std::size_t start = i;
                while (i < text.size() && !isAsciiSpace(text[i]) && text[i] != '>') ++i;
                value = decodeReferences(text.substr(start, i - start));
            }
        }
        if (!name.empty()) tag.attributes.emplace_back(std::move(name), std::move(value));
    }
}

// How a block element separates itself from what is around it.
enum class Block { None, Line, Paragraph };

Block blockOf(std::string_view name) {
    static constexpr std::array<std::string_view, 14> kParagraphs = {
        "p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table", "blockquote", "pre", "hr", "dl"};
    static constexpr std::array<std::string_view, 22> kLines = {
        "div",  "li",     "tr",      "br",     "section", "header", "footer", "article", "nav",      "main",   "aside",
        "form", "figure", "address", "center", "dt",      "dd",     "caption", "fieldset", "summary", "details", "figcaption"};
    if (std::find(kParagraphs.begin(), kParagraphs.end(), name) != kParagraphs.end()) return Block::Paragraph;
    if (std::find(kLines.begin(), kLines.end(), name) != kLines.end()) return Block::Line;
    return Block::None;
}

int headingLevel(std::string_view name) {
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' ? name[1] - '0' : 0;
}

// A link's target as it may stand in the text: as a browser reads it, without the white
// space around it and without tabs and line breaks inside; other controls dropped, inner
// spaces as %20, bytes that are not UTF-8 as U+FFFD.
std::string cleanTarget(std::string_view href) {
    while (!href.empty() && isAsciiSpace(href.front())) href.remove_prefix(1);
    while (!href.empty() && isAsciiSpace(href.back())) href.remove_suffix(1);
    std::string out;
    for (std::size_t i = 0; i < href.size();) {
        const auto c = base::utf8::DecodeCodePoint(href.substr(i));
        const std::string_view bytes = href.substr(i, c.Size);
        i += c.Size;
        if (c.CodePoint == ' ') {
            out.append("%20");
        } else if (c.CodePoint < 0x20 || c.CodePoint == 0x7F || (c.CodePoint >= 0x80 && c.CodePoint < 0xA0)) {
            continue;
        } else if (c.CodePoint == base::utf8::kReplacement && c.Size == 1) {
            base::utf8::AppendCodePoint(out, base::utf8::kReplacement);
        } else {
            out.append(bytes);
        }
    }
    return out;
}

// Whether a link's target is worth writing out after its text.
bool showsTarget(std::string_view href, std::string_view text) {
    if (href.empty() || href.starts_with('#')) return false;
    if (href == text) return false;
    if (href.size() > 7 && std::equal(href.begin(), href.begin() + 7, "mailto:", [](char a, char b) {
            return lower(a) == b;
        })) {
        return href.substr(7) != text;
    }
    return true;
}

class Renderer {
public:
    std::string Render(std::string_view document) {
        std::size_t i = 0;
        while (i < document.size()) {
            const std::size_t open = document.find('<', i);
            if (open != i) {
                const std::size_t end = open == std::string_view::npos ? document.size() : open;
                text(document.substr(i, end - i));
                i = end;
                continue;
            }
            const std::string_view rest = document.substr(i);
            if (rest.starts_with("<!--")) {
                const std::size_t close = rest.find("-->", 4);
                i = close == std::string_view::npos ? document.size() : i + close + 3;
            } else if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
                const std::size_t close = rest.find('>');
                i = close == std::string_view::npos ? document.size() : i + close + 1;
            } else if (rest.size() > 2 && ((rest[1] == '/' && isLetter(rest[2])) || isLetter(rest[1]))) {
                auto tag = readTag(rest);
                if (!tag) break;  // a tag left open runs to the end: nothing more to show
                i += tag->second;
                if (!tag->first.end) i = skipRawText(document, i, tag->first.name);
                element(tag->first);
            } else {
                text(rest.substr(0, 1));  // a '<' that starts no tag is text
                ++i;
            }
        }
        endBlock(Block::Paragraph);
        return std::move(out_);
    }

private:
    struct List {
        bool ordered = false;
        int next = 1;
        std::size_t itemWidth = 0;  // of its last bullet: the indent of the item's further lines
    };

    // The content of an element whose text is not shown (head matter, scripts, style
    // sheets), up to its end tag; returns where reading goes on.
    std::size_t skipRawText(std::string_view document, std::size_t at, std::string_view name) {
        const ElementContent content = ContentOf(name);
        const bool hidden = name == "head" || name == "title" || name == "template" || name == "noscript" ||
                            content == ElementContent::Style || content == ElementContent::Script ||
                            content == ElementContent::OtherRaw;
        if (!hidden) return at;
        const std::string closing = "</" + std::string(name);
        for (std::size_t i = at; i < document.size(); ++i) {
            if (document[i] != '<' || i + closing.size() > document.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < closing.size() && same; ++k) same = lower(document[i + k]) == closing[k];
            const std::size_t after = i + closing.size();
            if (same && (after == document.size() || isAsciiSpace(document[after]) || document[after] == '>')) {
                const std::size_t close = document.find('>', after);
                return close == std::string_view::npos ? document.size() : close + 1;
            }
        }
        return document.size();
    }

    void element(const Tag& tag) {
        const std::string& name = tag.name;
        if (name == "a") {
            if (!tag.end) {
                const std::string* href = tag.Attribute("href");
                link_ = Link{href != nullptr ? cleanTarget(*href) : "", words_.size()};
            } else if (link_) {
                closeLink();
            }
            return;
        }
        if (name == "img" && !tag.end) {
            if (const std::string* alt = tag.Attribute("alt")) text(*alt, false);
            return;
        }
        if ((name == "td" || name == "th") && !tag.end) {
            pendingSpace_ = true;
            return;
        }
        Block block = blockOf(name);
        if (block == Block::None) return;
        // A list inside a list item goes on with the items around it.
        const bool nestedList = (name == "ul" || name == "ol") && lists_.size() > (tag.end ? 1u : 0u);
        if (nestedList) block = Block::Line;
        if (link_) closeLink();
        endBlock(block);
        if (name == "ul" || name == "ol") {
            if (!tag.end) {
                lists_.push_back(List{name == "ol", 1});
            } else if (!lists_.empty()) {
                lists_.pop_back();
            }
        } else if (name == "li" && !tag.end) {
            List* list = lists_.empty() ? nullptr : &lists_.back();
            bullet_ = list != nullptr && list->ordered ? std::to_string(list->next++) + ". " : "* ";
            if (list != nullptr) list->itemWidth = bullet_.size();
        } else if (headingLevel(name) != 0) {
            heading_ = tag.end ? 0 : headingLevel(name);
        } else if (name == "hr" && !tag.end) {
            words_.push_back(std::string(kTextWidth / 2, '-'));
            endBlock(Block::Paragraph);
        }
    }

    void closeLink() {
        std::string shown;
        for (std::size_t k = link_->firstWord; k < words_.size(); ++k) shown += (k > link_->firstWord ? " " : "") + words_[k];
        const std::string href = std::move(link_->href);
        link_.reset();
        if (shown.empty()) {
            if (!href.empty() && !href.starts_with('#')) words_.push_back(href);
        } else if (showsTarget(href, shown)) {
            words_.push_back("<" + href + ">");
        }
    }

    // Text as it stands in the document (decode) or already decoded (an attribute's).
    void text(std::string_view raw, bool decode = true) {
        const std::string decoded = decode ? decodeReferences(raw) : std::string(raw);
        for (std::size_t i = 0; i < decoded.size();) {
            const auto c = base::utf8::DecodeCodePoint(std::string_view(decoded).substr(i));
            const std::string_view bytes = std::string_view(decoded).substr(i, c.Size);
            i += c.Size;
            if (c.CodePoint < 0x80 && isAsciiSpace(static_cast<char>(c.CodePoint))) {
                pendingSpace_ = true;
                continue;
            }
            if (c.CodePoint < 0x20 || c.CodePoint == 0x7F || (c.CodePoint >= 0x80 && c.CodePoint < 0xA0)) continue;
            if (pendingSpace_ || words_.empty()) {
                words_.emplace_back();
                pendingSpace_ = false;
            }
            if (c.CodePoint == base::utf8::kReplacement && c.Size == 1) {
                base::utf8::AppendCodePoint(words_.back(), base::utf8::kReplacement);
            } else {
                words_.back().append(bytes);
            }
        }
    }

    // Ends the text gathered so far as a block of lines, without a final LF; the separation
    // from the next block is written when it comes.
    void endBlock(Block separation) {
        pendingSpace_ = false;
        if (!words_.empty()) {
            if (!out_.empty()) out_.append(blankBefore_ ? "\n\n" : "\n");
            writeWrapped();
            words_.clear();
            blankBefore_ = false;
        }
        if (separation == Block::Paragraph) blankBefore_ = true;
    }

    void writeWrapped() {
        // Under the text of the items that hold this one.
        std::size_t depth = 0;
        for (std::size_t k = 0; k + 1 < lists_.size(); ++k) depth += lists_[k].itemWidth;
        const std::string indent(depth, ' ');
        const std::size_t itemWidth = lists_.empty() ? bullet_.size() : lists_.back().itemWidth;
        const std::string rest = indent + std::string(itemWidth, ' ');
        const std::string first = bullet_.empty() ? rest : indent + bullet_;
        std::string line = first;
        std::size_t width = displayWidth(line);
        std::size_t widest = 0;
        bool lineHasWord = false;
        bool anyLine = false;
        const auto finish = [&] {
            if (anyLine) out_.push_back('\n');
            out_.append(line);
            widest = std::max(widest, width);
            anyLine = true;
        };
        for (const std::string& word : words_) {
            const std::size_t wordWidth = displayWidth(word);
            if (lineHasWord && width + 1 + wordWidth > kTextWidth) {
                finish();
                line = rest;
                width = displayWidth(line);
                lineHasWord = false;
            }
            if (lineHasWord) {
                line.push_back(' ');
                ++width;
            }
            line.append(word);
            width += wordWidth;
            lineHasWord = true;
        }
        finish();
        bullet_.clear();
        if (heading_ != 0) {
            out_.push_back('\n');
            out_.append(std::string(std::min(widest, kTextWidth), heading_ == 1 ? '=' : '-'));
        }
    }

    struct Link {
        std::string href;
        std::size_t firstWord;
    };

    std::string out_;
    std::vector<std::string> words_;  // of the block being gathered
    bool pendingSpace_ = false;
    bool blankBefore_ = false;
    std::vector<List> lists_;
    std::string bullet_;  // of the list item whose first line is still to come
    int heading_ = 0;
    std::optional<Link> link_;
};

}  // namespace

std::string RenderText(std::string_view document) {
    std::string text = Renderer().Render(document);
    if (!text.empty()) text.push_back('\n');
    return text;
}

}  // namespace html
