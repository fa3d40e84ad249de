// Feeds arbitrary text to ParseURI. Besides not crashing, it checks that what is accepted
// is usable, and that no error or other field depends on the password: the same address
// is read twice with two passwords that differ in every character, so any echo of the
// password, even of one character, makes the two results differ.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "amqp/uri.hpp"

namespace {

constexpr std::string_view passwordA = "Zq8XmT4vKp";
constexpr std::string_view passwordB = "Wr3YnU7wLs";

void require(bool condition) {
    if (!condition) std::abort();
}

void checkUsable(const amqp::URI& uri) {
    require(uri.Scheme == "amqp" || uri.Scheme == "amqps");
    require(!uri.Host.empty() && uri.Port >= 0);
    require(uri.Heartbeat.count() >= 0 && uri.ConnectionTimeout.count() > 0);
    require(!uri.AuthMechanisms.empty());
}

// The user part must not end the authority early, or the password would not be one.
std::string userPart(std::string_view text) {
    std::string user;
    for (const char c : text) {
        if (c != '/' && c != '?' && c != '#') user.push_back(c);
    }
    return user;
}

void checkPasswordHidden(std::string_view input) {
    const std::size_t split = input.find('\0');
    const std::string user = split == std::string_view::npos ? "u" : userPart(input.substr(0, split));
    const std::string_view rest = split == std::string_view::npos ? input : input.substr(split + 1);
    const auto address = [&](std::string_view password) {
        return "amqp://" + user + ":" + std::string(password) + "@" + std::string(rest);
    };
    const auto withA = amqp::ParseURI(address(passwordA));
    const auto withB = amqp::ParseURI(address(passwordB));
    require(withA.has_value() == withB.has_value());
    if (!withA) {
        require(withA.error().Message() == withB.error().Message());
        // Decoding could build the token from other parts; only plain text must never show it.
        const bool plain = input.find('%') == std::string_view::npos && input.find(passwordA) == std::string_view::npos;
        require(!plain || withA.error().Message().find(passwordA) == std::string::npos);
        return;
    }
    require(withA->Password.find(passwordA) != std::string::npos);
    amqp::URI sameA = *withA;
    amqp::URI sameB = *withB;
    sameA.Password.clear();
    sameB.Password.clear();
    require(sameA == sameB);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto uri = amqp::ParseURI(input)) checkUsable(*uri);
    checkPasswordHidden(input);
    return 0;
}
