#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace mail {

// RFC 5321, 4.5.3.1: the sizes every server must accept, and no more may be relied on.
inline constexpr std::size_t kLocalPartMax = 64;
inline constexpr std::size_t kDomainMax = 255;
inline constexpr std::size_t kPathMax = 256;  // "<", the mailbox and ">"

// Checks a mailbox in the envelope's form (mail::EnvelopeMailbox) against those sizes, in
// octets. Fails with "mail: local part of %d octets, more than 64", "mail: domain of %d
// octets, more than 255" or "mail: path of %d octets, more than 256".
base::Status CheckAddressSize(std::string_view mailbox);

}  // namespace mail
