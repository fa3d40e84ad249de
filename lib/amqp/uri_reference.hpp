#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace amqp::uri_detail {

// The parts of scheme://user:password@host:port/path?query#fragment, each decoded as far
// as its own syntax allows. Nothing is defaulted here; absent parts are empty.
struct UriReference {
    std::string Scheme;  // as written; empty when the text has no scheme at all
    bool HasAuthority = false;  // "//" followed the scheme; nothing after the scheme is read otherwise
    bool HasUserInfo = false;  // an '@' ended the user information, even an empty one
    std::string Username;
    bool HasPassword = false;  // the user information held a ':'
    std::string Password;
    std::string Host;  // IPv6 literals without their square brackets
    std::string Port;  // decimal digits as written, possibly none
    std::string Path;  // decoded; empty or starting with '/'
    std::string RawQuery;  // still encoded: its pairs are decoded one by one
};

// Splits and decodes a URI. The fragment is dropped. Errors never repeat the text, which
// may hold a password.
base::Result<UriReference> SplitURI(std::string_view text);

}  // namespace amqp::uri_detail
