#include "io/tls_policy.hpp"

#include <openssl/ssl.h>

namespace io {

bool ApplyTlsPolicy(asio::ssl::context& context) {
    return SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) == 1;
}

}  // namespace io
