#include "platform/system_trust.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#ifdef _WIN32
#include <system_error>
#include <windows.h>
// After windows.h, which it needs; its names that clash with OpenSSL's go.
#include <wincrypt.h>
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#endif

namespace base::platform {
namespace {

// OpenSSL's reason for the latest failure on this thread, with its queue emptied.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return reason;
}

// OpenSSL's default file and folder, or the ones SSL_CERT_FILE and SSL_CERT_DIR name.
// Missing files and folders add nothing, without an error.
Status trustOpenSslDefaults(X509_STORE* store) {
    if (X509_STORE_set_default_paths(store) != 1) return Fail(openSslReason());
    return {};
}

}  // namespace

#ifdef _WIN32

Status TrustSystemAuthorities(X509_STORE* store) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) {
        return Fail("open the ROOT certificate store: " + std::system_category().message(GetLastError()));
    }
    // A certificate OpenSSL cannot parse is left out; the others still count.
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(system, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(system, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (parsed == nullptr) continue;
        X509_STORE_add_cert(store, parsed);  // a duplicate is no loss
        X509_free(parsed);
    }
    CertCloseStore(system, 0);
    ERR_clear_error();
    return trustOpenSslDefaults(store);
}

#else

Status TrustSystemAuthorities(X509_STORE* store) { return trustOpenSslDefaults(store); }

#endif

}  // namespace base::platform
