#include "dkim/signer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Keys made once per run by the openssl command, in a folder of the run's own.
class Keys : public testing::Environment {
public:
    static const fs::path& Dir() { return dir_; }

    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("dkim-keys-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        make("rsa2048.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
        make("rsa1024.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
        make("ed25519.pem", "-algorithm ed25519");
        make("p256.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
        make("encrypted.pem", "-algorithm ed25519 -aes-128-cbc -pass pass:secret");
        run("openssl pkey -in '" + (dir_ / "ed25519.pem").string() + "' -pubout -out '" +
            (dir_ / "public.pem").string() + "'");
        // A key with one character of its Base64 changed: PEM framing around bytes that
        // are no key.
        std::ifstream in(dir_ / "rsa2048.pem");
        std::stringstream text;
        text << in.rdbuf();
        std::string damaged = text.str();
        damaged[100] = damaged[100] == 'A' ? 'B' : 'A';
        damaged.erase(200, 40);
        std::ofstream(dir_ / "damaged.pem") << damaged;
        std::ofstream(dir_ / "garbage.pem") << "not a key\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

private:
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
    }
    static void make(const std::string& name, const std::string& options) {
        run("openssl genpkey " + options + " -out '" + (dir_ / name).string() + "'");
    }
    static inline fs::path dir_;
};

const auto* const kKeys = testing::AddGlobalTestEnvironment(new Keys);

std::string keyFile(const std::string& name) { return (Keys::Dir() / name).string(); }

std::string quoted(const std::string& name) { return "\"" + keyFile(name) + "\""; }

struct KeyCase {
    const char* name;
    std::string file;
    std::string error;  // empty: the key is taken
    dkim::Algorithm algorithm = dkim::Algorithm::RsaSha256;
    std::string recordStart;

    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

KeyCase Refused(const char* name, std::string file, std::string error) {
    return {name, std::move(file), std::move(error), dkim::Algorithm::RsaSha256, ""};
}

class LoadSignerTest : public testing::TestWithParam<KeyCase> {};

TEST_P(LoadSignerTest, TakesOrRefusesTheKey) {
    const KeyCase& c = GetParam();
    const auto signer = dkim::LoadSigner("velmora.example", "mail", keyFile(c.file));
    if (!c.error.empty()) {
        ASSERT_FALSE(signer.has_value());
        EXPECT_EQ(signer.error().Message(), "DKIM_KEY_FILE " + quoted(c.file) + c.error);
        return;
    }
    ASSERT_TRUE(signer.has_value()) << signer.error().Message();
    EXPECT_EQ(signer->SigningAlgorithm(), c.algorithm);
    EXPECT_TRUE(signer->DnsRecord().starts_with(c.recordStart)) << signer->DnsRecord();
}

constexpr const char* kTaken = "; DKIM takes RSA of 2048 bits or more, or Ed25519";

INSTANTIATE_TEST_SUITE_P(
    Keys, LoadSignerTest,
    testing::Values(
        KeyCase{"Rsa2048", "rsa2048.pem", "", dkim::Algorithm::RsaSha256,
                "mail._domainkey.velmora.example. IN TXT \"v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"},
        KeyCase{"Ed25519", "ed25519.pem", "", dkim::Algorithm::Ed25519Sha256,
                "mail._domainkey.velmora.example. IN TXT \"v=DKIM1; k=ed25519; p="},
        Refused("Rsa1024", "rsa1024.pem", std::string(" holds an RSA key of 1024 bits") + kTaken),
        Refused("EcP256", "p256.pem", std::string(" holds a key of type EC") + kTaken),
        Refused("Encrypted", "encrypted.pem", " holds no PEM private key (an encrypted one is not read)"),
        Refused("PublicKeyOnly", "public.pem", " holds no PEM private key (an encrypted one is not read)"),
        Refused("DamagedKey", "damaged.pem", " holds no PEM private key (an encrypted one is not read)"),
        Refused("Garbage", "garbage.pem", " holds no PEM private key (an encrypted one is not read)"),
        Refused("Missing", "missing.pem", " cannot be read: No such file or directory"),
        Refused("Folder", ".", " cannot be read: Is a directory")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Signer, FieldIsFoldedAndNamesTheSignedFields) {
    const auto signer = dkim::LoadSigner("velmora.example", "mail", keyFile("rsa2048.pem"));
    ASSERT_TRUE(signer.has_value()) << signer.error().Message();
    const std::vector<dkim::HeaderField> fields = {
        {"From", " Velmora <accounts@velmora.example>"}, {"To", " ada@example.com"}, {"X-Mailer", " m"}};
    const auto field = signer->Sign(fields, "Hello\r\n", 1798675200);
    ASSERT_TRUE(field.has_value()) << field.error().Message();
    EXPECT_TRUE(field->starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=velmora.example;\r\n"
                                   "\ts=mail; t=1798675200; h=from:to; bh=")) << *field;
    EXPECT_TRUE(field->ends_with("\r\n"));
    std::istringstream lines(*field);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;  // with its CR
    // RSA PKCS #1 v1.5 and Ed25519 are deterministic: the same input, the same field.
    EXPECT_EQ(*field, *signer->Sign(fields, "Hello\r\n", 1798675200));
    EXPECT_NE(*field, *signer->Sign(fields, "Hello!\r\n", 1798675200));
}

}  // namespace
