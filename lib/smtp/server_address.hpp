#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace smtp {

struct HostPort {
    std::string_view Host;  // an IPv6 literal without its brackets
    std::string_view Port;
};

// Splits "host:port" or "[ipv6]:port". The host is the server name the client checks the
// certificate and the credentials against. A host with a colon must be in brackets. The
// port must be a port number, never a service name or a number that a resolver would
// wrap: a send goes to the port configured or nowhere.
base::Result<HostPort> SplitHostPort(std::string_view address);

// Whether `port` is a whole number from 1 to 65535, in decimal digits alone.
bool IsPortNumber(std::string_view port);

// Why a port is refused: "port must be a whole number from 1 to 65535, got %q".
std::string BadPortText(std::string_view port);

// A configured host as the client names the server: an IPv6 literal given in brackets
// ("[::1]") loses them, anything else stays as it is.
std::string_view ServerName(std::string_view host);

// "host:port", with a host that holds a colon (an IPv6 literal) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace smtp
