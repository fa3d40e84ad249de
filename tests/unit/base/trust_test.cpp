#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/system_trust.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#undef X509_NAME
#undef X509_EXTENSIONS
#endif

namespace {

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct Issued {
    Cert cert{nullptr, X509_free};
    Key key{nullptr, EVP_PKEY_free};
};

// A certificate for `name`, signed by `issuer` or, without one, by itself as a CA.
Issued issue(const std::string& name, const Issued* issuer) {
    Issued made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    X509* cert = made.cert.get();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert.get() : cert));
    X509_set_pubkey(cert, made.key.get());
    if (issuer == nullptr) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert, ca, -1);
        X509_EXTENSION_free(ca);
    }
    X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

bool verifies(X509_STORE* store, X509* leaf) {
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    const bool valid = X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    return valid;
}

void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

// SSL_CERT_FILE names a file of test authorities for the length of a test.
class TrustTest : public testing::Test {
protected:
    void SetUp() override {
        const char* before = std::getenv("SSL_CERT_FILE");
        saved_ = before ? before : "";
        file_ = std::filesystem::temp_directory_path() /
                ("trust_test_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem");
    }
    void TearDown() override {
        setEnvironment("SSL_CERT_FILE", saved_);
        std::filesystem::remove(file_);
    }

    void trustFile(const Issued& authority) {
        FILE* out = std::fopen(file_.string().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, authority.cert.get());
        std::fclose(out);
        setEnvironment("SSL_CERT_FILE", file_.string());
    }

    std::string saved_;
    std::filesystem::path file_;
};

TEST_F(TrustTest, AuthoritiesOfSslCertFileAreTrustedAndNoOthers) {
    const Issued testCa = issue("test CA", nullptr);
    const Issued otherCa = issue("other CA", nullptr);
    const Issued server = issue("localhost", &testCa);
    const Issued stranger = issue("localhost", &otherCa);
    trustFile(testCa);

    Store store(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(base::platform::TrustSystemAuthorities(store.get()).has_value());
    EXPECT_TRUE(verifies(store.get(), server.cert.get()));
    EXPECT_FALSE(verifies(store.get(), stranger.cert.get()));
}

TEST_F(TrustTest, MissingSslCertFileAddsNothingAndIsNoError) {
    const Issued testCa = issue("test CA", nullptr);
    const Issued server = issue("localhost", &testCa);
    setEnvironment("SSL_CERT_FILE", (file_.parent_path() / "no such file.pem").string());

    Store store(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(base::platform::TrustSystemAuthorities(store.get()).has_value());
    EXPECT_FALSE(verifies(store.get(), server.cert.get()));
}

#ifdef _WIN32
// Every root of the system's ROOT store is trusted, beside the file's authorities.
TEST_F(TrustTest, RootsOfTheWindowsStoreAreTrusted) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(system, nullptr);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(system, nullptr);
    ASSERT_NE(first, nullptr) << "the ROOT store is empty";
    const unsigned char* der = first->pbCertEncoded;
    Cert root(d2i_X509(nullptr, &der, static_cast<long>(first->cbCertEncoded)), X509_free);
    CertFreeCertificateContext(first);
    CertCloseStore(system, 0);
    ASSERT_NE(root, nullptr);
    const Issued testCa = issue("test CA", nullptr);
    trustFile(testCa);

    Store empty(X509_STORE_new(), X509_STORE_free);
    EXPECT_FALSE(verifies(empty.get(), root.get()));
    Store store(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(base::platform::TrustSystemAuthorities(store.get()).has_value());
    EXPECT_TRUE(verifies(store.get(), root.get()));
    EXPECT_TRUE(verifies(store.get(), issue("localhost", &testCa).cert.get()));
}
#endif

}  // namespace
