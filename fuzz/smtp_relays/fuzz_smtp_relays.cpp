// Feeds arbitrary text to ParseRelays. Besides not crashing, it checks that what is
// accepted is usable, and that no error or other field depends on a password: the same
// relays are read twice with two passwords that differ in every character, so any echo of
// the password, even of one character, makes the two results differ.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "base/host_port.hpp"

namespace {

constexpr std::string_view passwordA = "Zq8XmT4vKp";
constexpr std::string_view passwordB = "Wr3YnU7wLs";

void require(bool condition) {
    if (!condition) std::abort();
}

void checkUsable(const std::vector<config::Relay>& relays) {
    require(!relays.empty());
    for (const config::Relay& relay : relays) {
        require(!relay.Host.empty() && base::ParsePort(relay.Port) && !relay.Name.empty());
        require(relay.Server && !relay.Server->Host.empty() && relay.Server->Port == *base::ParsePort(relay.Port));
    }
}

// The user part must not end the relay, its authority or the user itself early (a ':' or
// an '@' would move the password), or the password would not be one.
std::string userPart(std::string_view text) {
    std::string user;
    for (const char c : text) {
        if (c != '/' && c != '?' && c != '#' && c != ':' && c != '@' && c != ' ' && c != '\t' && c != '\r' &&
            c != '\n') {
            user.push_back(c);
        }
    }
    return user;
}

void checkPasswordHidden(std::string_view input) {
    const std::size_t split = input.find('\0');
    const std::string user = split == std::string_view::npos ? "u" : userPart(input.substr(0, split));
    const std::string_view rest = split == std::string_view::npos ? input : input.substr(split + 1);
    const auto relays = [&](std::string_view password) {
        return "smtp://" + user + ":" + std::string(password) + "@" + std::string(rest);
    };
    const auto withA = config::ParseRelays(relays(passwordA));
    const auto withB = config::ParseRelays(relays(passwordB));
    require(withA.has_value() == withB.has_value());
    if (!withA) {
        require(withA.error().Message() == withB.error().Message());
        // A user or a rest that holds the password's text may show in the error as itself.
        const bool plain = input.find('%') == std::string_view::npos && input.find(passwordA) == std::string_view::npos &&
                           user.find(passwordA) == std::string::npos;
        require(!plain || withA.error().Message().find(passwordA) == std::string::npos);
        return;
    }
    require(withA->size() == withB->size());
    require(withA->front().Password.find(passwordA) != std::string::npos);
    for (std::size_t i = 0; i < withA->size(); ++i) {
        const config::Relay& a = (*withA)[i];
        const config::Relay& b = (*withB)[i];
        require(a.Host == b.Host && a.Port == b.Port && a.Name == b.Name && a.Username == b.Username && a.TLS == b.TLS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto relays = config::ParseRelays(input)) checkUsable(*relays);
    checkPasswordHidden(input);
    return 0;
}
