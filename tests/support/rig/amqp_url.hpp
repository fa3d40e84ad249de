#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rig {

// "scheme://user:password@host:port/vhost" with user, password and vhost percent-encoded:
// every byte but letters, digits and "-._~" becomes %XX, so a vhost "/" travels as "%2F"
// and a password may hold ":" or "@". An IPv6 host is put in brackets.
std::string BuildAmqpUrl(std::string_view scheme, std::string_view user, std::string_view password,
                         std::string_view host, std::uint16_t port, std::string_view vhost);

std::string PercentEncode(std::string_view text);

}  // namespace rig
