#pragma once

#include "base/error.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

// The system's trusted certificate authorities, for the TLS clients. Linux and Windows
// differ here, so system_trust.cpp holds both implementations, like platform.cpp; it needs
// OpenSSL, so it sits in the platform target beside the stop signals.
namespace base::platform {

// Adds the system's trusted certificate authorities to `store`: on Linux OpenSSL's default
// file and folder; on Windows the certificates of the ROOT system store, and OpenSSL's
// defaults beside them. Both honour SSL_CERT_FILE and SSL_CERT_DIR when set.
// Errors: the OpenSSL or Windows reason why the store could not be read.
Status TrustSystemAuthorities(x509_store_st* store);

}  // namespace base::platform
