// email-dkim-record: prints the DNS TXT record that publishes the service's DKIM key, from
// the settings the service reads (DKIM_DOMAIN, DKIM_SELECTOR, DKIM_KEY_FILE), in zone-file
// form, its text in strings of at most 255 characters:
//
//   <selector>._domainkey.<domain>. IN TXT "v=DKIM1; k=rsa; p=..."
//
// Exit status 0 when the record was written, or for --help; 1 with the error on standard
// error when the settings or the key are refused (as the service would refuse them at
// start); 2 for a wrong command line. Only the public key is written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "dkim/signer.hpp"

namespace {

constexpr const char* kUsage = "usage: email-dkim-record\n";

std::string_view setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "email-dkim-record: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        std::fputs("Prints the DNS TXT record to publish for the DKIM key of DKIM_DOMAIN, DKIM_SELECTOR and\n"
                   "DKIM_KEY_FILE (the service's settings), so that receivers can verify its signatures.\n",
                   stdout);
        return 0;
    }
    if (argc != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto dkim = config::ParseDKIM(setting("DKIM_DOMAIN"), setting("DKIM_SELECTOR"), setting("DKIM_KEY_FILE"));
    if (!dkim) return fail(dkim.error().Message());
    if (!dkim->Enabled()) return fail("DKIM_DOMAIN, DKIM_SELECTOR and DKIM_KEY_FILE are not set");
    const auto signer = dkim::LoadSigner(dkim->Domain, dkim->Selector, dkim->KeyFile);
    if (!signer) return fail(signer.error().Message());
    const std::string line = signer->DnsRecord() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        return fail("cannot write standard output");
    }
    return 0;
}
