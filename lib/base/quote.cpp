/*
 * Makes text fit to show in messages by quoting it, escaping its controls or cutting its length.
 * Quote and EscapeControls walk the text one decoded character at a time and share the helpers
 * that write control characters and invalid bytes. The request-text functions cut the raw text
 * first, pass only the shown part through one of those two where escaping is wanted, and add the
 * length note last.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/utf8.hpp"

namespace base {
namespace {

// Both ends belong to the range.
struct Range {
    char32_t first;
    char32_t last;
};

// Code points above U+00FF that are not printable: separators other than the ASCII
// space, format characters, private use, surrogates, noncharacters and the planes
// that hold no assigned characters. Unassigned points inside the busy planes are not
// listed and print as they are. Sorted, for a binary search.
constexpr std::array kNotPrintable = {
    Range{0x0600, 0x0605},   Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F},   Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},
    Range{0x1680, 0x1680},   Range{0x180E, 0x180E},   Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},   Range{0x205F, 0x206F},   Range{0x3000, 0x3000},
    Range{0xD800, 0xF8FF},   Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},
    Range{0xFFF0, 0xFFFB},   Range{0xFFFE, 0xFFFF},   Range{0x110BD, 0x110BD},
    Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A}, Range{0x1FFFE, 0x1FFFF}, Range{0x2FFFE, 0x2FFFF},
    Range{0x323B0, 0xE00FF}, Range{0xE01F0, 0x10FFFF},
};

bool isPrintable(char32_t codePoint) {
    // Below U+0100 this rule replaces the table: it leaves out the C0 and C1 controls, DEL, the
    // no-break space U+00A0 and the soft hyphen U+00AD.
    if (codePoint < 0x100) return (codePoint >= 0x20 && codePoint < 0x7F) || (codePoint >= 0xA1 && codePoint != 0xAD);
    // Finds the first range that ends at or after the code point, the only one that can hold it.
    // U+200B lands on 2000-200F and is inside; U+2010 lands on 2028-202F, lies before its start
    // and is printable.
    const auto* range = std::lower_bound(kNotPrintable.begin(), kNotPrintable.end(), codePoint,
                                         [](const Range& r, char32_t c) { return r.last < c; });
    return range == kNotPrintable.end() || codePoint < range->first;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first; 0x200B with 4 gives "200b". Higher bits would be
// dropped, so callers pick a width that fits.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// An ASCII control character: C0 or DEL.
bool isAsciiControl(char32_t codePoint) { return codePoint < 0x20 || codePoint == 0x7F; }

void appendAsciiControl(std::string& out, char32_t codePoint) {
    switch (codePoint) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    out += "\\x";
    appendHex(out, codePoint, 2);
}

// A byte that is not part of valid UTF-8.
void appendInvalidByte(std::string& out, char byte) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(byte), 2);
}

// The size matters: U+FFFD properly encoded in the text takes three bytes and is an ordinary
// character.
bool isInvalidByte(const utf8::Decoded& decoded) {
    return decoded.CodePoint == utf8::kReplacement && decoded.Size == 1;
}

// Appends one character, escaped as it must be inside `quote` marks.
void appendEscaped(std::string& out, char32_t codePoint, char quote) {
    // Tested before isPrintable, which would let the quote mark and the backslash through bare.
    if (codePoint == static_cast<char32_t>(quote) || codePoint == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(codePoint));
        return;
    }
    if (isPrintable(codePoint)) {
        utf8::AppendCodePoint(out, codePoint);
        return;
    }
    if (codePoint < 0x80) {
        appendAsciiControl(out, codePoint);
    } else if (codePoint < 0x10000) {
        out += "\\u";
        appendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        appendHex(out, codePoint, 8);
    }
}

// The part of a request's text that is shown, and what follows it when it is cut.
struct Cut {
    // A view into the caller's text, so a Cut must not outlive it.
    std::string_view shown;
    std::string rest;  // empty, or "... (N bytes)"
};

Cut cutRequestText(std::string_view text) {
    if (text.size() <= kShownRequestBytes) return {text, {}};
    // text[end] is the first byte left out; while it is a continuation byte the cut would split a
    // character, so it moves back. With a three-byte character at 255 to 257, end goes from 256 to
    // 255 and the whole character is dropped.
    std::size_t end = kShownRequestBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return {text.substr(0, end), "... (" + std::to_string(text.size()) + " bytes)"};
}

}  // namespace

std::string CutRequestText(std::string_view text) {
    Cut cut = cutRequestText(text);
    return std::string(cut.shown).append(cut.rest);
}

std::string ShowRequestText(std::string_view text) {
    Cut cut = cutRequestText(text);
    // Cutting before escaping means no escape is ever split. The limit counts raw bytes, so the
    // result can be longer: 256 bytes of 0x01 become 1024 characters.
    return EscapeControls(cut.shown).append(cut.rest);
}

std::string QuoteRequestText(std::string_view text) {
    Cut cut = cutRequestText(text);
    // The note goes after the closing quote, which keeps it apart from the text itself.
    return Quote(cut.shown).append(cut.rest);
}

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const utf8::Decoded decoded = utf8::DecodeCodePoint(text);
        if (isInvalidByte(decoded)) {
            // The raw byte is taken from the text, since the decoded value is only U+FFFD.
            appendInvalidByte(out, text[0]);
        } else {
            appendEscaped(out, decoded.CodePoint, '"');
        }
        text.remove_prefix(decoded.Size);
    }
    out.push_back('"');
    return out;
}

std::string QuoteCodePoint(char32_t codePoint) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = utf8::kReplacement;
    std::string out = "'";
    appendEscaped(out, codePoint, '\'');
    out.push_back('\'');
    return out;
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const utf8::Decoded decoded = utf8::DecodeCodePoint(text);
        if (isInvalidByte(decoded)) {
            appendInvalidByte(out, text[0]);
        } else if (isAsciiControl(decoded.CodePoint)) {
            appendAsciiControl(out, decoded.CodePoint);
        } else {
            // Copies the original bytes, so characters that Quote would escape as not printable,
            // such as U+200B, pass through unchanged.
            out.append(text.substr(0, decoded.Size));
        }
        text.remove_prefix(decoded.Size);
    }
    return out;
}

}  // namespace base
