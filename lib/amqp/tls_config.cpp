#include "amqp/tls_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <asio/buffer.hpp>

#include "platform/system_trust.hpp"
#include "io/tls_policy.hpp"

namespace amqp::detail {
namespace {

base::Error configError(std::string_view step, std::string_view cause) {
    return base::Wrap("create TLS config from URI", base::Wrap(step, base::Error(std::string(cause))));
}

base::Result<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return base::Fail("open " + path + ": " + std::strerror(errno));
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return base::Fail("read " + path + ": " + std::strerror(errno));
    return content.str();
}

base::Status trustAuthorities(asio::ssl::context& context, const URI& uri) {
    std::error_code error;
    if (uri.CACertFile.empty()) {
        auto trusted = base::platform::TrustSystemAuthorities(SSL_CTX_get_cert_store(context.native_handle()));
        if (!trusted) return base::Fail(configError("load system certificates", trusted.error().Message()));
        return {};
    }
    auto pem = readFile(uri.CACertFile);
    if (!pem) return base::Fail(configError("read CA certificate", pem.error().Message()));
    // Certificates before an unreadable one stay trusted; a file with none trusts nothing,
    // and the handshake then fails on verification.
    context.add_certificate_authority(asio::buffer(*pem), error);
    return {};
}

base::Status presentClientCertificate(asio::ssl::context& context, const URI& uri) {
    if (uri.CertFile.empty() || uri.KeyFile.empty()) return {};
    std::error_code error;
    context.use_certificate_chain_file(uri.CertFile, error);
    if (!error) context.use_private_key_file(uri.KeyFile, asio::ssl::context::pem, error);
    if (error) return base::Fail(configError("load client certificate", error.message()));
    return {};
}

}  // namespace

const std::string& TlsServerName(const URI& uri) { return uri.ServerName.empty() ? uri.Host : uri.ServerName; }

base::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const URI& uri) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (!io::ApplyTlsPolicy(*context)) return base::Fail(configError("restrict protocol versions", "refused"));
    context->set_verify_mode(asio::ssl::verify_peer);
    if (auto trusted = trustAuthorities(*context, uri); !trusted) return base::Fail(trusted.error());
    if (auto presented = presentClientCertificate(*context, uri); !presented) return base::Fail(presented.error());
    return context;
}

}  // namespace amqp::detail
