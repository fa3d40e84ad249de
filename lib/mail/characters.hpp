#pragma once

// Character classes of the address grammar. Every non-ASCII character counts as visible,
// so names and mailboxes in any script read like ASCII ones.
namespace mail {

// Line breaks are never white space here: an address is one line of text.
constexpr bool IsWhiteSpace(char32_t c) { return c == ' ' || c == '\t'; }

constexpr bool IsVisible(char32_t c) { return (c >= '!' && c <= '~') || c >= 0x80; }

// Atom text, with the full stop counted in: the grammar checks the full-stop rules
// itself, because a display name may hold full stops anywhere.
constexpr bool IsAtomChar(char32_t c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '[': case ']':
        case ':': case ';': case '@': case '\\': case ',': case '"':
            return false;
        default:
            return IsVisible(c);
    }
}

// What a quoted string holds without a backslash, white space aside.
constexpr bool IsQuotedChar(char32_t c) { return c != '\\' && c != '"' && IsVisible(c); }

constexpr bool IsDomainLiteralChar(char32_t c) {
    return c != '[' && c != ']' && c != '\\' && IsVisible(c);
}

}  // namespace mail
