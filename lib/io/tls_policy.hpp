#pragma once

#include <asio/ssl/context.hpp>

namespace io {

// The TLS versions every client of this service accepts: 1.2 and later. Older versions
// have known attacks, and every peer we talk to (brokers, submission servers) offers 1.2.
// False when OpenSSL refuses the setting.
[[nodiscard]] bool ApplyTlsPolicy(asio::ssl::context& context);

}  // namespace io
