#pragma once

#include <string_view>

#include "base/error.hpp"

namespace smtp {

struct HostPort {
    std::string_view host;  // an IPv6 literal without its brackets
    std::string_view port;
};

// Splits "host:port" or "[ipv6]:port". The host is the server name the client checks the
// certificate and the credentials against. A host with a colon must be in brackets.
base::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace smtp
