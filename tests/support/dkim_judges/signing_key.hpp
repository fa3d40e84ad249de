#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "dkim/signer.hpp"
#include "dkim_judges/judges.hpp"

namespace dkimjudge {

// The openssl genpkey options of the keys the tests sign with.
inline const std::vector<std::string> kRsa2048 = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
inline const std::vector<std::string> kEd25519 = {"-algorithm", "ed25519"};

// A new private key and what the tests need of it: the signer for velmora.example with
// the selector mail2027, and the record it prints for DNS.
struct SigningKey {
    dkim::Signer signer;
    KeyRecord record;
};

// Makes the key with `openssl genpkey` and `genpkeyOptions` in `dir/key.pem`.
base::Result<SigningKey> MakeSigningKey(const std::string& dir, const std::vector<std::string>& genpkeyOptions);

}  // namespace dkimjudge
