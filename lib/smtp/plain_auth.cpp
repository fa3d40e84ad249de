#include "smtp/plain_auth.hpp"

#include <cstdint>

#include "base/wipe.hpp"

namespace smtp {

// Sized in one go: a reallocation would leave a copy of the credentials behind, unwiped.
std::string Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                                    std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
        out.push_back(kAlphabet[group >> 18]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return out;
    std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
    return out;
}

std::string PlainInitialResponse(const PlainAuth& auth) {
    std::string message;
    message.reserve(auth.Identity.size() + auth.Username.size() + auth.Password.size() + 2);
    message.append(auth.Identity).push_back('\0');
    message.append(auth.Username).push_back('\0');
    message.append(auth.Password);
    std::string response = Base64Encode(message);
    base::Wipe(message);
    return response;
}

bool IsLocalhost(std::string_view serverName) {
    return serverName == "localhost" || serverName == "127.0.0.1" || serverName == "::1";
}

}  // namespace smtp
