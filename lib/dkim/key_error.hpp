#pragma once

#include <string_view>

#include "base/error.hpp"

// The errors of loading the signing key, each text built here alone. None of them holds
// a byte of the file: only its name and what was wrong with it.
namespace dkim {

// The smallest RSA key a signer takes (RFC 8301, 3.2 asks verifiers to take no less than 1024
// bits; signers are to use at least 2048).
inline constexpr int kMinRsaBits = 2048;

// "DKIM_KEY_FILE "<file>" cannot be read: <reason>"
base::Error KeyFileUnreadable(std::string_view file, std::string_view reason);
// "DKIM_KEY_FILE "<file>" holds no PEM private key (an encrypted one is not read)"
base::Error NotAPrivateKey(std::string_view file);
// "DKIM_KEY_FILE "<file>" holds an RSA key of <bits> bits; DKIM takes RSA of 2048 bits or more, or Ed25519"
base::Error RsaKeyTooShort(std::string_view file, int bits);
// "DKIM_KEY_FILE "<file>" holds a key of type <kind>; DKIM takes RSA of 2048 bits or more, or Ed25519"
base::Error WrongKeyType(std::string_view file, std::string_view kind);
// "DKIM signing failed: <step>"
base::Error SigningFailed(std::string_view step);

}  // namespace dkim
