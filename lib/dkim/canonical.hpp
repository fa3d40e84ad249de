#pragma once

#include <string>
#include <string_view>

// The "relaxed" canonical forms of RFC 6376, 3.4.2 and 3.4.4: the bytes a signature
// covers, which survive the rewrapping and whitespace changes that relays make.
namespace dkim {

// "name:value" CR LF: the name in lower case, the value unfolded, every run of spaces and
// tabs one space, none at either end of the value, none around the colon.
std::string RelaxedHeader(std::string_view name, std::string_view value);

// The body with every run of spaces and tabs within a line made one space, those at a
// line's end removed, the empty lines at the end removed, and a final CR LF when anything
// is left. Lines end in CR LF; a lone CR or LF is kept as a byte of its line.
std::string RelaxedBody(std::string_view body);

}  // namespace dkim
