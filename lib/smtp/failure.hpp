#pragma once

#include <string_view>

#include "base/error.hpp"

namespace smtp {

// The stage of the submission dialogue a failure arose in, kept by the error
// (base::Error::Stage()). Failures found before connecting (a line break in an address)
// carry none.
namespace stage {
inline constexpr std::string_view kConnect = "connect";    // parsing the address, name lookup, TCP connect
inline constexpr std::string_view kTls = "tls";            // the TLS handshake
inline constexpr std::string_view kGreeting = "greeting";
inline constexpr std::string_view kHello = "hello";        // EHLO or HELO, before and after STARTTLS
inline constexpr std::string_view kStartTls = "starttls";
inline constexpr std::string_view kAuth = "auth";          // the checks before AUTH, AUTH and its cancel
// Found on the connection but before MAIL: an envelope address the server cannot take (a
// non-ASCII one without SMTPUTF8). A fault of the request, like an invalid address, and
// marked with the same label as the sender's own address checks.
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kMail = "mail";
inline constexpr std::string_view kRcpt = "rcpt";
inline constexpr std::string_view kData = "data";          // DATA, the message and the reply to its end
inline constexpr std::string_view kQuit = "quit";
}  // namespace stage

// "smtp: the server does not offer SMTPUTF8, which the address %q needs": a non-ASCII
// envelope address meets a server without SMTPUTF8 (stage kAddress).
base::Error SmtpUtf8NotOffered(std::string_view address);

// Whether a failed submission failed for a reason of the server's (or of the settings
// that reach it) rather than of the message: the next message would most likely fail the
// same way. That is a temporary refusal (4xx) at any stage; a network failure, an expired
// time limit, a TLS failure or a broken protocol at any stage; and any failure at the
// connect, TLS, the greeting, EHLO/HELO, STARTTLS, AUTH or MAIL, where nothing of the
// message's own has been sent (MAIL carries only our sender). A permanent refusal (5xx)
// of RCPT or of the data, every failure without a class or a stage (the checks before
// connecting) and a submission abandoned at a stop are not.
bool ServerAtFault(const base::Error& error);

}  // namespace smtp
