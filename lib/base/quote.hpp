#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The quoted-literal form of a text used in error messages: double quotes around it,
// backslash before '"' and '\', \a \b \f \n \r \t \v for those controls, \xNN for other
// control bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for code
// points that are not printable. Printable characters, non-ASCII included, stay as they are.
std::string Quote(std::string_view text);

// The same for one character, between single quotes: '\'' is escaped, '"' is not.
// A value that is not a Unicode scalar value is shown as U+FFFD.
std::string QuoteCodePoint(char32_t codePoint);

// A text from outside the service (a field of a request) made fit to stand unquoted in a
// log line or an error text: control characters below U+0020, DEL and bytes that are not
// valid UTF-8 are written as Quote writes them (\n, \r, \t, \x1b, \xff, ...), so the text
// can neither begin a line of its own nor send escape sequences to a terminal. Everything
// else stays as it is, backslashes and quotes included: a text without those bytes comes
// back unchanged.
std::string EscapeControls(std::string_view text);

// How much of a request's text (a recipient, a subject, the rest of an address that did
// not parse) a log line or an error text shows: a request may carry any amount, and each
// of its attempts logs it again.
inline constexpr std::size_t kShownRequestBytes = 256;

// A request's text cut for a log line: at most kShownRequestBytes of it, on a character
// boundary, and when it was longer "... (N bytes)" after it, N its whole length. Not
// escaped, for a writer that escapes (the JSON log); the other helpers build on it.
std::string CutRequestText(std::string_view text);

// CutRequestText, its part escaped as EscapeControls does: for a text line.
std::string ShowRequestText(std::string_view text);

// CutRequestText, its part quoted as Quote does: for an error text.
std::string QuoteRequestText(std::string_view text);

}  // namespace base
