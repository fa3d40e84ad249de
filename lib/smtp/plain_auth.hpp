#pragma once

#include <string>
#include <string_view>

namespace smtp {

// Credentials for the PLAIN mechanism, bound to the host name they are meant for: the
// client gives them only to a server of that name, and only over TLS unless the server
// is this machine.
struct PlainAuth {
    std::string_view Identity;  // authorisation identity, usually empty
    std::string_view Username;
    std::string_view Password;
    std::string_view Host;
};

// identity NUL username NUL password, in standard Base64 with padding. The one copy of the
// password it leaves is the result, which the caller wipes (base::Wipe) once it is sent.
std::string PlainInitialResponse(const PlainAuth& auth);

// The names under which plain-text credentials may go out: loopback only.
bool IsLocalhost(std::string_view serverName);

std::string Base64Encode(std::string_view bytes);

}  // namespace smtp
