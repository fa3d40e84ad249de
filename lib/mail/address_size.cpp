/*
 * Measures a mailbox in octets and reports the first size over its limit: local part, then domain,
 * then whole path.
 */
#include "mail/address_size.hpp"

#include <string>

namespace mail {
namespace {

std::unexpected<base::Error> tooLong(std::string_view what, std::size_t size, std::size_t limit) {
    std::string text = "mail: ";
    text.append(what).append(" of ").append(std::to_string(size)).append(" octets, more than ").append(std::to_string(limit));
    return base::Fail(std::move(text));
}

}  // namespace

base::Status CheckAddressSize(std::string_view mailbox) {
    // The domain holds no '@'; a quoted local part may.
    const std::size_t at = mailbox.rfind('@');
    // Without an '@' the whole text counts as local part and the domain as 0.
    const std::size_t local = at == std::string_view::npos ? mailbox.size() : at;
    const std::size_t domain = at == std::string_view::npos ? 0 : mailbox.size() - at - 1;
    if (local > kLocalPartMax) return tooLong("local part", local, kLocalPartMax);
    if (domain > kDomainMax) return tooLong("domain", domain, kDomainMax);
    // This can fail when both parts fit: a 64-octet local part leaves 189 for the domain.
    if (mailbox.size() + 2 > kPathMax) return tooLong("path", mailbox.size() + 2, kPathMax);
    return {};
}

}  // namespace mail
