/*
 * Makes a private key file with openssl, loads a signer from it and parses the DNS line which that
 * signer prints, so signer and record belong to the same key. The first step that fails ends the
 * sequence with its error.
 */
#include "dkim_judges/signing_key.hpp"

#include <utility>

#include "rig/process.hpp"

namespace dkimjudge {

base::Result<SigningKey> MakeSigningKey(const std::string& dir, const std::vector<std::string>& genpkeyOptions) {
    const std::string key = dir + "/key.pem";
    std::vector<std::string> argv = {"openssl", "genpkey", "-out", key};
    argv.insert(argv.end(), genpkeyOptions.begin(), genpkeyOptions.end());
    if (const auto made = rig::RunChecked(argv); !made) return base::Fail(made.error());
    auto signer = dkim::LoadSigner("velmora.example", "mail2027", key);
    if (!signer) return base::Fail(signer.error());
    auto record = ParseKeyRecord(signer->DnsRecord());
    if (!record) return base::Fail(record.error());
    return SigningKey{std::move(*signer), std::move(*record)};
}

}  // namespace dkimjudge
