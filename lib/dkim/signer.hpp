#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dkim/header_field.hpp"
#include "dkim/signature_field.hpp"

namespace dkim {

// Signs messages for one domain and selector with one private key, held in memory only.
// Copies share the key; any number of threads may sign at once.
class Signer {
public:
    // The whole "DKIM-Signature: ..." field, folded, ending in CR LF, to go in front of
    // `fields`. `fields` is the header as it goes on the wire; `body` the body as it goes
    // on the wire before dot-stuffing, with CR LF line ends. t= is the current time.
    base::Result<std::string> Sign(std::span<const HeaderField> fields, std::string_view body) const;
    // The same with t= given, in seconds since the epoch.
    base::Result<std::string> Sign(std::span<const HeaderField> fields, std::string_view body,
                                   std::int64_t timestamp) const;

    // The same field as a name ("DKIM-Signature") and a value (from "v=1;", folded, without
    // the final CR LF), for a header writer that puts "Name: Value" CR LF itself.
    base::Result<HeaderField> SignatureField(std::span<const HeaderField> fields, std::string_view body) const;

    dkim::Algorithm SigningAlgorithm() const noexcept { return algorithm_; }
    const std::string& Domain() const noexcept { return domain_; }
    const std::string& Selector() const noexcept { return selector_; }

    // The TXT record that publishes the public key (see DnsRecord).
    const std::string& DnsRecord() const noexcept { return dnsRecord_; }

private:
    struct Key;
    friend base::Result<Signer> LoadSigner(std::string_view, std::string_view, const std::string&);
    Signer(std::shared_ptr<const Key> key, dkim::Algorithm algorithm, std::string domain, std::string selector,
           std::string dnsRecord);

    std::shared_ptr<const Key> key_;
    dkim::Algorithm algorithm_;
    std::string domain_;
    std::string selector_;
    std::string dnsRecord_;
};

// Reads the PEM private key in `keyFile`: RSA of kMinRsaBits or more signs with
// rsa-sha256, Ed25519 with ed25519-sha256 (RFC 8463); anything else is refused (see
// key_error.hpp). The file's bytes are wiped from memory once read. Call once at start.
base::Result<Signer> LoadSigner(std::string_view domain, std::string_view selector, const std::string& keyFile);

}  // namespace dkim
