#include <algorithm>
#include <string>

#include "amqp/uri_reference.hpp"
#include "base/quote.hpp"
#include "config/config.hpp"
#include "smtp/failure.hpp"

namespace config {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kRedacted = "***";

// A relay as an error may show it: the user information keeps the user and loses what
// follows its ':', and without an '@' a text after the last ':' that is no port number is
// hidden too, for it may be a password whose '@' and host were left out ("smtp:host"
// shows as "smtp:***": hiding too much is the safe side).
std::string redacted(std::string_view relay) {
    const std::size_t scheme = relay.find("//");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 2;
    const std::size_t at = relay.rfind('@');
    if (at != std::string_view::npos && at >= start) {
        const std::size_t colon = relay.find(':', start);
        if (colon == std::string_view::npos || colon > at) return std::string(relay);
        return std::string(relay.substr(0, colon + 1)).append(kRedacted).append(relay.substr(at));
    }
    const std::size_t authorityEnd = std::min(relay.find_first_of("/?#", start), relay.size());
    const std::string_view authority = relay.substr(start, authorityEnd - start);
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
        return std::string(relay);
    }
    if (base::ParsePort(authority.substr(colon + 1))) return std::string(relay);
    return std::string(relay.substr(0, start + colon + 1)).append(kRedacted).append(relay.substr(authorityEnd));
}

base::Error refused(std::string_view relay, std::string_view why) {
    return base::Error("SMTP_RELAYS must be relays separated by blanks, each smtp://[user[:password]@]host[:port] "
                       "or smtps://[user[:password]@]host[:port], got " +
                       base::Quote(redacted(relay)) + " (" + std::string(why) + ")");
}

// SMTP_HOST and SMTP_PORT are taken as any text: an address they do not make fails every
// send at the connect stage, as a name that does not resolve would.
base::Error malformedServer(std::string_view address, std::string_view why) {
    std::string text = "address ";
    text.append(base::Quote(address)).append(": ").append(why);
    base::Error error(std::move(text));
    error.SetStage(smtp::stage::kConnect);
    return error;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

base::Result<Relay> parseRelay(std::string_view text) {
    auto parts = amqp::uri_detail::SplitURI(text);
    if (!parts) {
        std::string_view why = parts.error().Message();
        if (why.starts_with("parse URI: ")) why.remove_prefix(11);
        return base::Fail(refused(text, why));
    }
    Relay relay;
    if (equalsIgnoringCase(parts->Scheme, "smtps")) {
        relay.TLS = TLSMode::Implicit;
    } else if (!equalsIgnoringCase(parts->Scheme, "smtp")) {
        return base::Fail(refused(text, "the scheme must be smtp or smtps"));
    }
    if (!parts->HasAuthority) return base::Fail(refused(text, "no \"//\" after the scheme"));
    if (parts->Host.empty()) return base::Fail(refused(text, "no host"));
    if ((!parts->Path.empty() && parts->Path != "/") || !parts->RawQuery.empty() ||
        text.find('#') != std::string_view::npos) {
        return base::Fail(refused(text, "nothing may follow the host and port"));
    }
    relay.Port = parts->Port.empty() ? (relay.TLS == TLSMode::Implicit ? "465" : "587") : parts->Port;
    const auto port = base::ParsePort(relay.Port);
    if (!port) {
        // Without an '@' the digits may be a password whose host was left out.
        return base::Fail(refused(text, parts->HasUserInfo ? base::BadPortText(parts->Port)
                                                           : "port must be a whole number from 1 to 65535"));
    }
    const bool literal = parts->Host.find(':') != std::string::npos;
    relay.Host = literal ? "[" + parts->Host + "]" : parts->Host;
    relay.Username = std::move(parts->Username);
    relay.Password = std::move(parts->Password);
    relay.Name = base::JoinHostPort(parts->Host, relay.Port);
    relay.Server = base::HostPort{std::move(parts->Host), *port};
    return relay;
}

}  // namespace

base::Result<std::vector<Relay>> ParseRelays(std::string_view text) {
    std::vector<Relay> relays;
    std::vector<std::string_view> items;
    for (std::size_t at = text.find_first_not_of(kBlanks); at != std::string_view::npos;
         at = text.find_first_not_of(kBlanks, at)) {
        const std::size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
        items.push_back(text.substr(at, end - at));
        at = end;
    }
    if (items.empty()) return base::Fail(refused(text, "no relay"));
    for (const std::string_view item : items) {
        auto relay = parseRelay(item);
        if (!relay) return base::Fail(relay.error());
        const bool twice = std::ranges::any_of(relays, [&](const Relay& r) { return equalsIgnoringCase(r.Name, relay->Name); });
        if (twice) return base::Fail(refused(item, relay->Name + " is named twice"));
        relays.push_back(std::move(*relay));
    }
    return relays;
}

std::vector<Relay> RelaysOf(const SMTPConfig& smtp) {
    if (!smtp.Relays.empty()) return smtp.Relays;
    // SMTP_HOST may give an IPv6 literal with or without brackets; the server's name has none.
    std::string_view host = smtp.Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Relay relay{smtp.Host, smtp.Port, smtp.Username, smtp.Password, smtp.TLS, base::JoinHostPort(host, smtp.Port)};
    relay.Server = base::ParseHostPort(relay.Name);
    if (!relay.Server) relay.Server = base::Fail(malformedServer(relay.Name, relay.Server.error().Message()));
    return {std::move(relay)};
}

base::Result<RelayOrder> ParseRelayOrder(std::string_view text) {
    if (text == "failover") return RelayOrder::Failover;
    if (text == "roundrobin") return RelayOrder::RoundRobin;
    return base::Fail("SMTP_RELAY_ORDER must be \"failover\" or \"roundrobin\", got " + base::Quote(text));
}

}  // namespace config
