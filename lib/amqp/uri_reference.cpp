#include "amqp/uri_reference.hpp"

#include <cctype>

#include "amqp/uri_host.hpp"
#include "amqp/uri_percent.hpp"
#include "base/host_port_split.hpp"

namespace amqp::uri_detail {
namespace {

base::Error syntaxError(std::string_view detail) {
    std::string message = "parse URI: ";
    message.append(detail);
    return base::Error(std::move(message));
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'.
// Returns its length, or 0 when the text does not start with one.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.front())) == 0) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

bool isUserInfoCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // '@' is tolerated because the user information ends at the last '@' of the authority.
    return std::isalnum(byte) != 0 || std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

base::Status splitUserInfo(std::string_view userInfo, UriReference& reference) {
    for (const char c : userInfo) {
        if (!isUserInfoCharacter(c)) return base::Fail(syntaxError("invalid character in user information"));
    }
    const std::size_t colon = userInfo.find(':');
    auto username = PercentDecode(userInfo.substr(0, colon), false);
    if (!username) return base::Fail(syntaxError("invalid URL escape in user information"));
    reference.HasUserInfo = true;
    reference.Username = std::move(*username);
    if (colon == std::string_view::npos) return {};
    auto password = PercentDecode(userInfo.substr(colon + 1), false);
    if (!password) return base::Fail(syntaxError("invalid URL escape in user information"));
    reference.HasPassword = true;
    reference.Password = std::move(*password);
    return {};
}

bool isDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Host and port; an IPv6 literal keeps its colons inside the brackets. The port may be
// empty: the caller takes that, like 0, for the default.
base::Status splitHostPort(std::string_view hostPort, UriReference& reference) {
    const auto parts = base::SplitHostPort(hostPort);
    if (!parts && parts.error() == base::HostPortFault::UnclosedBracket) {
        return base::Fail(syntaxError("missing ']' in host"));
    }
    if (!parts || (parts->Port && !isDigits(*parts->Port))) return base::Fail(syntaxError("invalid port after host"));
    auto host = DecodeHost(parts->Written);
    if (!host) return base::Fail(syntaxError(host.error().Message()));
    reference.Host = std::move(*host);
    if (parts->Port) reference.Port = std::string(*parts->Port);
    return {};
}

base::Status splitAuthority(std::string_view authority, UriReference& reference) {
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return splitHostPort(authority, reference);
    if (auto hostPort = splitHostPort(authority.substr(at + 1), reference); !hostPort) return hostPort;
    return splitUserInfo(authority.substr(0, at), reference);
}

}  // namespace

base::Result<UriReference> SplitURI(std::string_view text) {
    if (hasControlCharacter(text)) return base::Fail(syntaxError("invalid control character in URL"));
    UriReference reference;
    const std::size_t schemeEnd = schemeLength(text);
    if (schemeEnd == 0) return reference;  // no scheme: the caller refuses it as such
    reference.Scheme = std::string(text.substr(0, schemeEnd));

    std::string_view rest = text.substr(schemeEnd + 1);
    rest = rest.substr(0, rest.find('#'));
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        reference.RawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (!rest.starts_with("//")) return reference;
    reference.HasAuthority = true;
    rest.remove_prefix(2);

    const std::size_t pathStart = rest.find('/');
    if (auto authority = splitAuthority(rest.substr(0, pathStart), reference); !authority) {
        return base::Fail(authority.error());
    }
    if (pathStart == std::string_view::npos) return reference;
    auto path = PercentDecode(rest.substr(pathStart), false);
    if (!path) return base::Fail(syntaxError("invalid URL escape in path"));
    reference.Path = std::move(*path);
    return reference;
}

}  // namespace amqp::uri_detail
