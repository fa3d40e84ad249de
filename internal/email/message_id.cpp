#include "email/message_id.hpp"

#include <array>

#include <openssl/evp.h>

namespace email {

namespace {

// Fetched once: OpenSSL 3 looks the algorithm up, under its locks, on every digest that
// names it by EVP_sha256().
const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

base::Result<std::string> MessageIdFor(const RequestKey& key, std::string_view domain) {
    const bool byProperty = key.AmqpMessageId.has_value() && !key.AmqpMessageId->empty();
    // The tag keeps a property from ever giving the id of a body with the same bytes.
    const std::string_view tag = byProperty ? std::string_view("amqp-message-id\0", 16) : std::string_view("body\0", 5);
    const std::string_view source = byProperty ? *key.AmqpMessageId : key.Body;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool hashed = context != nullptr && sha256() != nullptr && EVP_DigestInit_ex(context, sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(context, tag.data(), tag.size()) == 1 &&
                        EVP_DigestUpdate(context, source.data(), source.size()) == 1 &&
                        EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
    EVP_MD_CTX_free(context);
    if (!hashed) return base::Fail("message-id: SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "<";
    for (std::size_t i = 0; i < 16; ++i) {
        id.push_back(kHex[digest[i] >> 4]);
        id.push_back(kHex[digest[i] & 0xF]);
    }
    id.append("@").append(domain).append(">");
    return id;
}

}  // namespace email
