#pragma once

#include <string_view>

namespace mail {

// Whether `text` is an IPv4 address in dotted decimal (four fields of 0 to 255, no
// leading zeros) or an IPv6 address in its text form (hex groups, one "::" at most, an
// optional dotted IPv4 tail). Zones ("%eth0") and tags such as "IPv6:" are not part of
// an address, so they fail.
bool IsIPAddress(std::string_view text);

}  // namespace mail
