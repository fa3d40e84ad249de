#pragma once

#include <asio/ssl/context.hpp>

#include "base/error.hpp"

namespace smtp {

// The one TLS client context of the process, made on first use (thread-safe): TLS 1.2 and
// 1.3 only, peer verification required, trust from the system store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured). Every STARTTLS shares it; host names are set per connection.
base::Result<asio::ssl::context*> ClientTlsContext();

}  // namespace smtp
