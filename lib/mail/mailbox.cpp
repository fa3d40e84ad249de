#include "mail/mailbox.hpp"

#include "base/utf8.hpp"
#include "mail/characters.hpp"

namespace mail {
namespace {

bool isDotAtom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    if (text.find("..") != std::string_view::npos) return false;
    while (!text.empty()) {
        const auto decoded = base::utf8::DecodeCodePoint(text);
        if (!IsAtomChar(decoded.CodePoint)) return false;
        text.remove_prefix(decoded.Size);
    }
    return true;
}

}  // namespace

std::string EnvelopeMailbox(std::string_view addrSpec) {
    // A domain is a dot-atom or an IP literal, neither of which holds an '@'; the local
    // part may.
    const std::size_t at = addrSpec.rfind('@');
    const std::string_view local = addrSpec.substr(0, at);
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : addrSpec.substr(at);
    std::string mailbox;
    mailbox.reserve(addrSpec.size() + 8);
    if (isDotAtom(local)) {
        mailbox.append(local);
    } else {
        mailbox.push_back('"');
        for (char c : local) {
            if (c == '"' || c == '\\') mailbox.push_back('\\');
            mailbox.push_back(c);
        }
        mailbox.push_back('"');
    }
    // "@[" and a colon inside: an IPv6 literal, the only address with one.
    if (domain.starts_with("@[") && domain.find(':') != std::string_view::npos) {
        mailbox.append("@[IPv6:").append(domain.substr(2));
    } else {
        mailbox.append(domain);
    }
    return mailbox;
}

}  // namespace mail
