#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rig/postfix.hpp"

namespace rig {

// Who submits: the name the client gives the server by (an address or "localhost", which
// the certificate must name) and the account it logs in with.
struct PostfixLogin {
    std::string host;
    std::string user;
    std::string password;
};

// The rig's own account, at the rig's own address.
PostfixLogin RigLogin(const PostfixSettings& settings);

// One message submitted with the SMTP client to the rig's submission port: STARTTLS with
// the certificate checked against the trusted roots (see SSL_CERT_FILE), AUTH PLAIN as
// `login`, `recipient` the one envelope recipient. The error is the client's.
base::Status SubmitToPostfix(const PostfixSettings& settings, const PostfixLogin& login, std::string_view from,
                             std::string_view recipient, std::string_view message);

}  // namespace rig
