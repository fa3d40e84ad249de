#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace html {

// The width the text rendering wraps its lines at, in characters.
inline constexpr std::size_t kTextWidth = 72;

// A readable text/plain rendering of an HTML document, for the text part of an e-mail:
//   - no markup, and nothing of the head, style sheets, scripts or comments;
//   - character references decoded; runs of white space one space, as a browser shows them;
//   - headings, paragraphs, lists, table rows and other blocks on lines of their own,
//     a blank line around headings, paragraphs and lists; h1 underlined with "=",
//     the other headings with "-";
//   - list items behind "* " (ul) or "1. " (ol), nested lists indented;
//   - a link followed by its target in angle brackets ("Confirm <https://...>"), unless
//     its text already is the target or the target is only a fragment ("#...");
//   - lines wrapped at spaces to kTextWidth characters; a word longer than that (a URL)
//     stands whole on a line of its own. Non-breaking spaces do not break.
// Lines end in LF alone, with no white space at their end; the text ends in one LF (or
// is empty). Control characters other than white space are dropped.
std::string RenderText(std::string_view document);

}  // namespace html
