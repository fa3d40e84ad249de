#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rig/rig.hpp"

// The test CA's files as the TLS tests rely on them: each certificate chains to the CA for
// its purpose, names the hosts it should and no others, and matches its key; and the
// script that makes them reuses what is still good.
namespace {

rig::TestCa RequireCa() {
    auto ca = rig::TestCa::FromEnvironment();
    if (!ca) {
        ADD_FAILURE() << ca.error().Message();
        return {};
    }
    return *ca;
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Certificate LoadCertificate(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    Certificate cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return cert;
}

Key LoadKey(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

// "server" -> the test CA's server.pem, and so on.
std::string CertOf(const rig::TestCa& ca, const std::string& name) {
    return name == "ca" ? ca.caCert : name == "server" ? ca.serverCert : name == "other" ? ca.otherCert : ca.clientCert;
}
std::string KeyOf(const rig::TestCa& ca, const std::string& name) {
    return name == "ca" ? ca.dir + "/ca.key"
                        : name == "server" ? ca.serverKey : name == "other" ? ca.otherKey : ca.clientKey;
}

struct ChainCase {
    const char* name;
    const char* cert;
    const char* purpose;  // openssl verify -purpose
    bool verifies;
    friend void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
};

class rig_ca_chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(rig_ca_chain, OpensslVerify) {
    const rig::TestCa ca = RequireCa();
    ASSERT_FALSE(HasFailure());
    const auto verified = rig::RunProcess(
        {"openssl", "verify", "-CAfile", ca.caCert, "-purpose", GetParam().purpose, CertOf(ca, GetParam().cert)});
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_EQ(verified->exitStatus == 0, GetParam().verifies) << verified->out << verified->err;
}

INSTANTIATE_TEST_SUITE_P(rig, rig_ca_chain,
                         ::testing::Values(ChainCase{"server_for_servers", "server", "sslserver", true},
                                           ChainCase{"other_for_servers", "other", "sslserver", true},
                                           ChainCase{"client_for_clients", "client", "sslclient", true},
                                           ChainCase{"client_not_for_servers", "client", "sslserver", false},
                                           ChainCase{"server_not_for_clients", "server", "sslclient", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    const char* cert;
    const char* host;  // a DNS name, or an IP address when it holds '.' digits only or ':'
    bool ip;
    bool matches;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class rig_ca_names : public ::testing::TestWithParam<NameCase> {};

TEST_P(rig_ca_names, CertificateNamesItsHostsOnly) {
    const rig::TestCa ca = RequireCa();
    ASSERT_FALSE(HasFailure());
    const Certificate cert = LoadCertificate(CertOf(ca, GetParam().cert));
    ASSERT_TRUE(cert);
    const int matched = GetParam().ip ? X509_check_ip_asc(cert.get(), GetParam().host, 0)
                                      : X509_check_host(cert.get(), GetParam().host, 0, 0, nullptr);
    EXPECT_EQ(matched == 1, GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(rig, rig_ca_names,
                         ::testing::Values(NameCase{"server_localhost", "server", "localhost", false, true},
                                           NameCase{"server_ipv4_loopback", "server", "127.0.0.1", true, true},
                                           NameCase{"server_ipv6_loopback", "server", "::1", true, true},
                                           NameCase{"server_not_wrong_example", "server", "wrong.example", false,
                                                    false},
                                           NameCase{"server_not_other_address", "server", "127.0.0.2", true, false},
                                           NameCase{"other_wrong_example", "other", "wrong.example", false, true},
                                           NameCase{"other_not_localhost", "other", "localhost", false, false},
                                           NameCase{"other_not_ipv4_loopback", "other", "127.0.0.1", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(rig_ca, EveryCertificateMatchesItsKey) {
    const rig::TestCa ca = RequireCa();
    ASSERT_FALSE(HasFailure());
    for (const std::string name : {"ca", "server", "other", "client"}) {
        const Certificate cert = LoadCertificate(CertOf(ca, name));
        const Key key = LoadKey(KeyOf(ca, name));
        ASSERT_TRUE(cert && key) << name;
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << name;
    }
}

// The script in a folder of its own, so it can be made to regenerate without touching the
// CA that the broker of this run serves.
class rig_ca_script : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / rig::UniqueName("rig-ca");
        ASSERT_TRUE(run());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ::testing::AssertionResult run() const {
        const auto made = rig::RunChecked({RIG_SCRIPTS_DIR "/test-ca.sh", dir_.string()});
        if (!made) {
            return ::testing::AssertionFailure() << made.error().Message();
        }
        return ::testing::AssertionSuccess();
    }

    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> files;
        for (const char* name : kFiles) {
            std::ifstream file(dir_ / name, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            files[name] = text.str();
        }
        return files;
    }

    static constexpr const char* kFiles[] = {"ca.pem",     "ca.key",    "server.pem", "server.key",
                                             "other.pem",  "other.key", "client.pem", "client.key"};
    std::filesystem::path dir_;
};

struct RenewCase {
    const char* name;
    const char* removed;                // a file removed before the second run; "" for none
    std::vector<std::string> replaced;  // the files the second run must make anew
    friend void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.name; }
};

class rig_ca_renewal : public rig_ca_script, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(rig_ca_renewal, SecondRunRemakesOnlyWhatIsMissingOrStale) {
    const auto before = contents();
    if (*GetParam().removed != '\0') {
        std::filesystem::remove(dir_ / GetParam().removed);
    }
    ASSERT_TRUE(run());
    const auto after = contents();
    for (const char* name : kFiles) {
        const bool replaced = std::find(GetParam().replaced.begin(), GetParam().replaced.end(), name) !=
                              GetParam().replaced.end();
        EXPECT_FALSE(after.at(name).empty()) << name;
        EXPECT_EQ(after.at(name) != before.at(name), replaced) << name;
    }
    const auto verified = rig::RunProcess({"openssl", "verify", "-CAfile", (dir_ / "ca.pem").string(),
                                           (dir_ / "server.pem").string(), (dir_ / "other.pem").string(),
                                           (dir_ / "client.pem").string()});
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_EQ(verified->exitStatus, 0) << verified->out << verified->err;
}

INSTANTIATE_TEST_SUITE_P(
    rig, rig_ca_renewal,
    ::testing::Values(RenewCase{"all_good", "", {}},
                      RenewCase{"client_key_lost", "client.key", {"client.pem", "client.key"}},
                      // A new CA: every certificate the old one signed must be signed again.
                      RenewCase{"ca_key_lost",
                                "ca.key",
                                {"ca.pem", "ca.key", "server.pem", "server.key", "other.pem", "other.key",
                                 "client.pem", "client.key"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(rig_ca_script, KeysArePrivateToTheirOwner) {
    for (const char* name : {"ca.key", "server.key", "other.key", "client.key"}) {
        const auto permissions = std::filesystem::status(dir_ / name).permissions();
        EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << name;
    }
}

}  // namespace
