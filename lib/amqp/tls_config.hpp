#pragma once

#include <memory>

#include <asio/ssl/context.hpp>

#include "amqp/uri.hpp"
#include "base/error.hpp"

namespace amqp::detail {

// The TLS client settings of an amqps address: the authorities of `cacertfile` alone when
// it is given (a file without a usable certificate trusts nothing), else the system's
// store (which honours SSL_CERT_FILE); the client certificate only when both `certfile`
// and `keyfile` are given; the broker's certificate always verified.
// Errors: "create TLS config from URI: " + "read CA certificate: ..." / "load system
// certificates: ..." / "load client certificate: ...".
base::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const URI& uri);

// The name sent in the handshake and checked against the certificate.
const std::string& TlsServerName(const URI& uri);

}  // namespace amqp::detail
