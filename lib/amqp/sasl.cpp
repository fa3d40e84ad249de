#include "amqp/sasl.hpp"

#include "amqp/byte_writer.hpp"

namespace amqp {
namespace {

bool listContains(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const std::size_t blank = list.find(' ');
        if (list.substr(0, blank) == name) return true;
        if (blank == std::string_view::npos) break;
        list.remove_prefix(blank + 1);
    }
    return false;
}

}  // namespace

std::optional<AuthMechanism> ChooseMechanism(const std::vector<AuthMechanism>& offered, std::string_view brokerList) {
    for (const AuthMechanism mechanism : offered)
        if (listContains(brokerList, MechanismName(mechanism))) return mechanism;
    return std::nullopt;
}

std::string_view MechanismName(AuthMechanism mechanism) {
    switch (mechanism) {
        case AuthMechanism::Plain: return "PLAIN";
        case AuthMechanism::AMQPlain: return "AMQPLAIN";
        case AuthMechanism::External: return "EXTERNAL";
    }
    return "";
}

// The response is sized before the password goes in, since a reallocation would leave a
// copy of it behind, and it is the only copy made.
std::string SaslResponse(AuthMechanism mechanism, std::string_view username, std::string_view password) {
    std::string response;
    switch (mechanism) {
        case AuthMechanism::Plain:
            // An empty authorisation identity, then the user and the password.
            response.reserve(username.size() + password.size() + 2);
            response.push_back('\0');
            response.append(username).push_back('\0');
            response.append(password);
            break;
        case AuthMechanism::AMQPlain: {
            // The entries of the table {LOGIN: user, PASSWORD: password}, long strings both,
            // written from the views: a Table would hold a copy of the password.
            constexpr std::string_view kLogin = "LOGIN";
            constexpr std::string_view kPassword = "PASSWORD";
            constexpr std::size_t kEntryOverhead = 1 + 1 + 4;  // name length, type tag, value length
            response.reserve(2 * kEntryOverhead + kLogin.size() + username.size() + kPassword.size() + password.size());
            ByteWriter out(response);
            out.ShortString(kLogin);
            out.U8('S');
            out.LongString(username);
            out.ShortString(kPassword);
            out.U8('S');
            out.LongString(password);
            break;
        }
        case AuthMechanism::External:
            // The identity comes from the client certificate; this is the empty response
            // the broker expects in its place.
            response.assign("\x00\x2A\x00\x2A", 4);
            break;
    }
    return response;
}

}  // namespace amqp
