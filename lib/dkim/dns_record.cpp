#include "dkim/dns_record.hpp"

#include <algorithm>

namespace dkim {

std::string DnsRecord(std::string_view domain, std::string_view selector, Algorithm algorithm,
                      std::string_view publicKey) {
    std::string text = "v=DKIM1; k=";
    text.append(algorithm == Algorithm::Ed25519Sha256 ? "ed25519" : "rsa").append("; p=").append(publicKey);
    std::string record;
    record.append(selector).append("._domainkey.").append(domain).append(". IN TXT");
    // The record's text holds no quote or backslash (Base64 and the tags), so no escapes.
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t size = std::min(rest.size(), kTxtStringMax);
        record.append(" \"").append(rest.substr(0, size)).append("\"");
        rest.remove_prefix(size);
    }
    return record;
}

}  // namespace dkim
