#pragma once

#include <string>
#include <string_view>

namespace mail {

// An addr-spec as ParseAddress gives it (a quoted local part unquoted) in the form an SMTP
// envelope carries it, between the angle brackets of MAIL FROM and RCPT TO (RFC 5321,
// 4.1.2): a local part that is no dot-atom goes back in double quotes, with '"' and '\'
// escaped, and an IPv6 domain literal gets its "IPv6:" tag.
std::string EnvelopeMailbox(std::string_view addrSpec);

}  // namespace mail
