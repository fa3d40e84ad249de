#pragma once

#include <string>
#include <string_view>

#include "dkim/signature_field.hpp"

namespace dkim {

// The longest character-string a TXT record holds (RFC 1035, 3.3).
inline constexpr std::size_t kTxtStringMax = 255;

// The key record to publish, in zone-file form on one line:
//   <selector>._domainkey.<domain>. IN TXT "v=DKIM1; k=rsa; p=..."
// the text split into quoted strings of at most kTxtStringMax characters, which a
// verifier joins again. `publicKey` is the p= value in Base64: the DER SubjectPublicKeyInfo
// for RSA, the 32 bytes of the key for Ed25519 (RFC 8463).
std::string DnsRecord(std::string_view domain, std::string_view selector, Algorithm algorithm,
                      std::string_view publicKey);

}  // namespace dkim
