#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace amqp::uri_detail {

// True for an IPv6 address in its text form: eight groups of up to four hex digits, one
// "::" standing for a run of zero groups, and an optional dotted IPv4 tail.
bool IsIPv6Address(std::string_view text);

// Reads the host of an address: a name or IPv4 address, percent-decoded, or an IPv6
// literal in square brackets, with an optional zone after "%25", returned without the
// brackets. The error says what is wrong without repeating the text.
base::Result<std::string> DecodeHost(std::string_view text);

}  // namespace amqp::uri_detail
