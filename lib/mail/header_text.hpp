#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

// RFC 5322, 2.1.1: a header line should hold at most 78 characters and must hold at most
// 998, the CR LF not counted.
inline constexpr std::size_t kHeaderLineGoal = 78;
inline constexpr std::size_t kHeaderLineMax = 998;
// RFC 2047, 2: an encoded word is at most 75 characters long.
inline constexpr std::size_t kEncodedWordMax = 75;

// Header values as they go on the wire: 7-bit, folded (CR LF before a blank) so that with
// "Name: " in front no line passes kHeaderLineGoal where a break is possible. A value
// comes without the name and without the CR LF that ends the field.
//
// Words that cannot stand as they are go as RFC 2047 encoded words in UTF-8 (Q or B,
// whichever is shorter), each at most kEncodedWordMax long and cut only between
// characters: words with non-ASCII or control characters (NUL included), with "=?", or
// too long for one line; neighbouring ones share their words, the blanks between them
// encoded. Decoded, the value gives back the text.

// An unstructured field (Subject): every blank of `text` kept.
std::string UnstructuredValue(std::string_view name, std::string_view text);

// A mailbox field (From, To) for the address `addrSpec` (as the envelope writes it) with
// the display name `displayName` (decoded text; none when empty): the name's words, as
// atoms where they are atoms and encoded words elsewhere, then "<addrSpec>". The address
// is never encoded or cut, so a line holding it can pass kHeaderLineGoal.
std::string MailboxValue(std::string_view name, std::string_view displayName, std::string_view addrSpec);

// Whether `text`, written after "Name: ", can go on the wire as it is: printable ASCII,
// blanks and tabs only, on one line within kHeaderLineGoal.
bool FitsAsWritten(std::string_view name, std::string_view text);

}  // namespace mail
