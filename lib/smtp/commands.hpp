#pragma once

#include <string>
#include <string_view>

#include "smtp/extensions.hpp"
#include "smtp/plain_auth.hpp"

namespace smtp {

// Every command is one line ended by CR LF.

// A text that would break out of its command line.
bool ContainsLineBreak(std::string_view text);

// The refusal of a command line that would carry a CR or an LF, before anything is sent.
inline constexpr std::string_view kLineBreakRefusal = "smtp: A line must not contain CR or LF";

// "EHLO name" or "HELO name".
std::string HelloCommand(std::string_view verb, std::string_view clientName);

// "AUTH PLAIN <initial response>". The line is the only copy of the credentials it leaves;
// the caller wipes it once it is written.
std::string AuthPlainCommand(const PlainAuth& auth);

// "MAIL FROM:<from>", with " SMTPUTF8" when `smtpUtf8`. The message is 7-bit, so it
// never asks for BODY=8BITMIME.
std::string MailCommand(std::string_view from, bool smtpUtf8);

// Whether an envelope address needs SMTPUTF8 (RFC 6531): it holds a non-ASCII byte.
bool NeedsSmtpUtf8(std::string_view address);

// "RCPT TO:<to>".
std::string RcptCommand(std::string_view to);

inline constexpr std::string_view kStartTlsCommand = "STARTTLS\r\n";
inline constexpr std::string_view kDataCommand = "DATA\r\n";
inline constexpr std::string_view kQuitCommand = "QUIT\r\n";
// Abandons an authentication exchange.
inline constexpr std::string_view kCancelAuthCommand = "*\r\n";

}  // namespace smtp
