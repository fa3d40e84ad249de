/*
 * Loads a private key and uses it to produce DKIM-Signature fields. LoadSigner reads and parses
 * the file, chooses the algorithm from the key's type and derives the DNS record from the same key
 * before it builds a Signer. Sign then writes the field with an empty b=, signs the chosen header
 * fields together with that text, and folds the result in; the body enters only through its hash
 * in bh=. Signing changes no member and uses a context of its own per call, which is what lets
 * copies and threads share one key.
 */
#include "dkim/signer.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/wipe.hpp"
#include "dkim/canonical.hpp"
#include "dkim/dns_record.hpp"
#include "dkim/key_error.hpp"
#include "smtp/plain_auth.hpp"

namespace dkim {

// Owns one reference to the OpenSSL key and releases it when the last Signer sharing it is gone.
// Copying is deleted because two owners would free the same reference twice.
struct Signer::Key {
    explicit Key(EVP_PKEY* key) : pkey(key) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { EVP_PKEY_free(pkey); }
    EVP_PKEY* pkey;
};

namespace {

// Reads the whole file; the caller wipes the text.
base::Result<std::string> readKeyFile(const std::string& name) {
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return base::Fail(KeyFileUnreadable(name, std::strerror(errno)));
    std::string text;
    // Grown ahead in one step, so no copy of the key is left behind in a freed buffer.
    text.reserve(64 * 1024);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        // Tested before the append, because growing past the capacity would move the text and free
        // the old buffer unwiped. Sixteen full chunks of 4096 bytes fill the 65536 reserved.
        if (text.size() + n > text.capacity()) {
            std::fclose(file);
            OPENSSL_cleanse(chunk, sizeof chunk);
            base::Wipe(text);
            return base::Fail(KeyFileUnreadable(name, "longer than any private key"));
        }
        text.append(chunk, n);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart.
    // errno is saved before fclose can overwrite it.
    const int error = std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        base::Wipe(text);
        return base::Fail(KeyFileUnreadable(name, std::strerror(error)));
    }
    return text;
}

// An encrypted key asks for a passphrase, which a service started unattended has not.
int noPassphrase(char*, int, int, void*) { return -1; }

// Returns the 32 raw bytes, not hex. They may include NUL, so callers must go by the string's
// size.
std::string sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The published form depends on the algorithm: Ed25519 gives its bare 32 bytes, 44 characters in
// Base64, while RSA gives the DER structure that also names the key type.
base::Result<std::string> publicKeyOf(EVP_PKEY* key, Algorithm algorithm) {
    if (algorithm == Algorithm::Ed25519Sha256) {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1) return base::Fail(SigningFailed("public key"));
        return smtp::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), size));
    }
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is freed here once
    // encoded.
    const int size = i2d_PUBKEY(key, &der);
    if (size <= 0) return base::Fail(SigningFailed("public key"));
    std::string encoded = smtp::Base64Encode(std::string_view(reinterpret_cast<const char*>(der), size));
    OPENSSL_free(der);
    return encoded;
}

}  // namespace

Signer::Signer(std::shared_ptr<const Key> key, dkim::Algorithm algorithm, std::string domain, std::string selector,
               std::string dnsRecord)
    : key_(std::move(key)), algorithm_(algorithm), domain_(std::move(domain)), selector_(std::move(selector)),
      dnsRecord_(std::move(dnsRecord)) {}

base::Result<Signer> LoadSigner(std::string_view domain, std::string_view selector, const std::string& keyFile) {
    auto text = readKeyFile(keyFile);
    if (!text) return base::Fail(text.error());
    // The BIO reads the text in place, so the wipe must wait until parsing is over. If the BIO
    // cannot be made, the key stays null, and BIO_free accepts null.
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    EVP_PKEY* pkey = bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
    BIO_free(bio);
    base::Wipe(*text);
    // OpenSSL's reasons for a refusal name only the format; they are not passed on, and
    // the queue is emptied so no later reader finds them.
    ERR_clear_error();
    if (pkey == nullptr) return base::Fail(NotAPrivateKey(keyFile));
    // From here the shared pointer owns pkey, so every early return below frees it.
    auto key = std::make_shared<const Signer::Key>(pkey);
    Algorithm algorithm;
    // An RSA-PSS key has an id of its own and is refused under default, not taken as RSA.
    switch (EVP_PKEY_get_base_id(pkey)) {
        case EVP_PKEY_RSA:
            if (EVP_PKEY_get_bits(pkey) < kMinRsaBits) return base::Fail(RsaKeyTooShort(keyFile, EVP_PKEY_get_bits(pkey)));
            algorithm = Algorithm::RsaSha256;
            break;
        case EVP_PKEY_ED25519: algorithm = Algorithm::Ed25519Sha256; break;
        default: {
            const char* kind = EVP_PKEY_get0_type_name(pkey);
            return base::Fail(WrongKeyType(keyFile, kind != nullptr ? kind : "unknown"));
        }
    }
    auto publicKey = publicKeyOf(pkey, algorithm);
    if (!publicKey) return base::Fail(publicKey.error());
    return Signer(std::move(key), algorithm, std::string(domain), std::string(selector),
                  dkim::DnsRecord(domain, selector, algorithm, *publicKey));
}

base::Result<std::string> Signer::Sign(std::span<const HeaderField> fields, std::string_view body) const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return Sign(fields, body, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

base::Result<HeaderField> Signer::SignatureField(std::span<const HeaderField> fields, std::string_view body) const {
    auto field = Sign(fields, body);
    if (!field) return base::Fail(field.error());
    // "DKIM-Signature: " ... CR LF, as SignedField writes it.
    const std::size_t colon = field->find(':');
    // Skips the colon and space in front and drops the CR LF behind. With the colon at 14, a field
    // of 300 bytes yields the 282 bytes from 16 up to 298.
    return HeaderField{field->substr(0, colon), field->substr(colon + 2, field->size() - colon - 4)};
}

base::Result<std::string> Signer::Sign(std::span<const HeaderField> fields, std::string_view body,
                                       std::int64_t timestamp) const {
    SignatureTags tags;
    tags.SigningAlgorithm = algorithm_;
    tags.Domain = domain_;
    tags.Selector = selector_;
    tags.Timestamp = timestamp;
    // The same list goes into h= and into SigningInput, so the names announced and the bytes
    // signed keep one order.
    tags.SignedFields = SignedFieldNames(fields);
    tags.BodyHash = smtp::Base64Encode(sha256(RelaxedBody(body)));
    const std::string unsignedField = UnsignedField(tags);
    const std::string input = SigningInput(fields, tags.SignedFields, unsignedField);

    // RSA signs the input through SHA-256; Ed25519 signs the input's SHA-256 digest
    // itself (RFC 8463, 3).
    const bool ed25519 = algorithm_ == Algorithm::Ed25519Sha256;
    const std::string message = ed25519 ? sha256(input) : input;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return base::Fail(SigningFailed("no memory"));
    std::string signature;
    std::size_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    // Ed25519 must be given no digest here, and OpenSSL signs with it only in one call over the
    // whole message. This first EVP_DigestSign has no output buffer and just reports the room
    // needed.
    bool signed_ = EVP_DigestSignInit(context, nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key_->pkey) == 1 &&
                   EVP_DigestSign(context, nullptr, &size, bytes, message.size()) == 1;
    if (signed_) {
        signature.resize(size);
        signed_ = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                                 message.size()) == 1;
        // The second call sets size to the length really written, which may be below the room
        // reported. A 2048-bit RSA key gives 256 bytes, Ed25519 64.
        signature.resize(size);
    }
    EVP_MD_CTX_free(context);
    if (!signed_) {
        ERR_clear_error();
        return base::Fail(SigningFailed("the key refused to sign"));
    }
    return SignedField(unsignedField, smtp::Base64Encode(signature));
}

}  // namespace dkim
