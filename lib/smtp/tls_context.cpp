#include "smtp/tls_context.hpp"

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/system_trust.hpp"
#include "io/tls_policy.hpp"

namespace smtp {
namespace {

base::Error openSslError(std::string_view what) {
    std::string text = "tls: ";
    text.append(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text.append(": ").append(reason);
    }
    return base::Error(std::move(text), base::ErrorClass::Tls);
}

base::Result<std::unique_ptr<asio::ssl::context>> makeContext() {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) return base::Fail(openSslError("cannot create context"));
    // From here the context owns `native` and frees it on every path.
    auto context = std::make_unique<asio::ssl::context>(native);
    if (!io::ApplyTlsPolicy(*context)) return base::Fail(openSslError("cannot restrict protocol versions"));
    if (auto trusted = base::platform::TrustSystemAuthorities(SSL_CTX_get_cert_store(native)); !trusted) {
        return base::Fail(base::Error("tls: cannot load the system certificate store: " + trusted.error().Message(),
                                      base::ErrorClass::Tls));
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
}

}  // namespace

base::Result<asio::ssl::context*> ClientTlsContext() {
    static const base::Result<std::unique_ptr<asio::ssl::context>> context = makeContext();
    if (!context) return base::Fail(context.error());
    return context->get();
}

}  // namespace smtp
