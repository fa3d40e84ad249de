#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/header_field.hpp"

// The DKIM-Signature field (RFC 6376, 3.5) apart from the signature itself: which fields
// are signed, the tag list, the bytes the signature covers, and the folded text.
namespace dkim {

enum class Algorithm { RsaSha256, Ed25519Sha256 };

// "rsa-sha256" or "ed25519-sha256", as the a= tag names them.
std::string_view AlgorithmName(Algorithm algorithm);

// The fields a signature covers when the message has them: those a reader sees and those
// that say how the body is to be read.
inline constexpr std::array<std::string_view, 8> kSignedFieldNames = {
    "From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
};

// The longest line the folded field has, CR LF apart (RFC 5322's recommended limit).
inline constexpr std::size_t kFoldWidth = 78;

// The names for h=: every field of `fields` that kSignedFieldNames holds (in any letter
// case), once per occurrence, in the message's order, in lower case.
std::vector<std::string> SignedFieldNames(std::span<const HeaderField> fields);

struct SignatureTags {
    dkim::Algorithm SigningAlgorithm = dkim::Algorithm::RsaSha256;
    std::string Domain;    // d=
    std::string Selector;  // s=
    std::int64_t Timestamp = 0;  // t=, seconds since the epoch
    std::vector<std::string> SignedFields;  // h=
    std::string BodyHash;  // bh=, in Base64
};

// "DKIM-Signature: v=1; a=...; c=relaxed/relaxed; d=...; s=...; t=...; h=...; bh=...; b="
// folded at kFoldWidth, the b= tag last and empty, without a final CR LF.
std::string UnsignedField(const SignatureTags& tags);

// The bytes the signature is made over (RFC 6376, 3.7): each field h= names, in its
// order, in relaxed form, a name that repeats taking the next occurrence up from the
// bottom, then the relaxed form of `unsignedField` without its CR LF.
std::string SigningInput(std::span<const HeaderField> fields, std::span<const std::string> signedFields,
                         std::string_view unsignedField);

// `unsignedField` with `signature` (Base64) folded in as b='s value, and the final CR LF.
std::string SignedField(std::string_view unsignedField, std::string_view signature);

}  // namespace dkim
