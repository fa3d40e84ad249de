// email-dkim-record as an operator runs it: the DKIM settings in, the record to publish
// out, its key checked against the openssl command's own rendering of the public key.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig/process.hpp"

namespace {

namespace fs = std::filesystem;

class DkimRecord : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("dkim-record-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string MakeKey(const std::string& name, const std::vector<std::string>& options) {
        const std::string file = (dir_ / name).string();
        std::vector<std::string> argv = {"openssl", "genpkey", "-out", file};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto made = rig::RunChecked(argv);
        EXPECT_TRUE(made) << made.error().Message();
        return file;
    }

    // The public key's DER (SubjectPublicKeyInfo) in Base64, as openssl writes it.
    static std::string PublicKeyBase64(const std::string& keyFile) {
        const auto der = rig::RunChecked({"sh", "-c", "openssl pkey -in \"$0\" -pubout -outform DER | base64 -w0", keyFile});
        EXPECT_TRUE(der) << der.error().Message();
        return der ? *der : "";
    }

    static rig::ProcessOutput Run(const std::vector<std::string>& environment, std::vector<std::string> arguments = {}) {
        rig::ProcessOptions options;
        // The settings the case leaves out are empty, which counts as unset, as for the service.
        options.environment = environment;
        for (const std::string name : {"DKIM_DOMAIN=", "DKIM_SELECTOR=", "DKIM_KEY_FILE="}) {
            const bool given = std::any_of(environment.begin(), environment.end(),
                                           [&](const std::string& entry) { return entry.starts_with(name); });
            if (!given) options.environment.push_back(name);
        }
        arguments.insert(arguments.begin(), EMAIL_DKIM_RECORD_BINARY);
        const auto run = rig::RunProcess(arguments, options);
        EXPECT_TRUE(run) << run.error().Message();
        return run ? *run : rig::ProcessOutput{-1, "", ""};
    }

    fs::path dir_;
};

// The strings of a record line, joined.
std::string recordText(const std::string& line) {
    std::string text;
    const std::regex quoted("\"([^\"]*)\"");
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
        EXPECT_LE((*it)[1].length(), 255);
        text += (*it)[1].str();
    }
    return text;
}

TEST_F(DkimRecord, PrintsTheRsaKeysRecord) {
    const std::string key = MakeKey("rsa.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"});
    const auto run = Run({"DKIM_DOMAIN=velmora.example", "DKIM_SELECTOR=mail2027", "DKIM_KEY_FILE=" + key});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("mail2027._domainkey.velmora.example. IN TXT \"")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\"\n")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    EXPECT_EQ(recordText(run.out), "v=DKIM1; k=rsa; p=" + PublicKeyBase64(key));
}

// RFC 8463: the 32 bytes of the key, which end its SubjectPublicKeyInfo.
TEST_F(DkimRecord, PrintsTheEd25519KeysRecord) {
    const std::string key = MakeKey("ed25519.pem", {"-algorithm", "ed25519"});
    const auto run = Run({"DKIM_DOMAIN=velmora.example", "DKIM_SELECTOR=mail", "DKIM_KEY_FILE=" + key});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto raw = rig::RunChecked(
        {"sh", "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64 -w0", key});
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(run.out, "mail._domainkey.velmora.example. IN TXT \"v=DKIM1; k=ed25519; p=" + *raw + "\"\n");
}

TEST_F(DkimRecord, RefusesWhatTheServiceRefuses) {
    const std::string shortKey = MakeKey("short.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    struct Case {
        std::vector<std::string> environment;
        std::string error;
    };
    for (const Case& c : {
             Case{{}, "email-dkim-record: DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE are not set\n"},
             Case{{"DKIM_DOMAIN=velmora.example"},
                  "email-dkim-record: DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE must be set together or not at "
                  "all; DKIM_SELECTOR and DKIM_KEY_FILE are unset\n"},
             Case{{"DKIM_DOMAIN=velmora.example", "DKIM_SELECTOR=mail", "DKIM_KEY_FILE=" + shortKey},
                  "email-dkim-record: DKIM_KEY_FILE \"" + shortKey +
                      "\" holds an RSA key of 1024 bits; DKIM takes RSA of 2048 bits or more, or Ed25519\n"},
         }) {
        SCOPED_TRACE(c.error);
        const auto run = Run(c.environment);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
}

TEST_F(DkimRecord, HelpAndUsage) {
    const auto help = Run({}, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.out.starts_with("usage: email-dkim-record\n")) << help.out;
    EXPECT_EQ(help.err, "");
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--bogus"}, {"--help", "x"}, {"x"}}) {
        const auto run = Run({}, arguments);
        EXPECT_EQ(run.exitStatus, 2) << arguments[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "usage: email-dkim-record\n");
    }
}

}  // namespace
