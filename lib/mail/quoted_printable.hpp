#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mail {

// The longest encoded line, the soft break's "=" included (RFC 2045, 6.7).
inline constexpr std::size_t kQuotedPrintableLineMax = 76;

// `text` in the quoted-printable encoding of a text body (RFC 2045, 6.7), in 7-bit lines
// ended by CR LF, none longer than kQuotedPrintableLineMax. An LF is a line break: it
// becomes CR LF. Every other byte outside printable ASCII goes as "=XX": a CR (bare or
// before an LF), a NUL, any control but the tab, and every non-ASCII byte; so does "=",
// and a space or tab that would end a line. A "." or the "From " that begins a line goes
// encoded too, so that neither dot-stuffing nor an mbox writer can change the line.
// Decoding gives back `text` byte for byte, with its LFs as line breaks.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace mail
