#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/date_time.hpp"

namespace models {

// One e-mail request as other services publish it, one JSON object per queue message.
// Every text is valid UTF-8 and empty until a body fills it.
struct EmailRequest {
    std::string To;                      // "to"
    std::string Subject;                 // "subject"
    std::optional<DateTime> Timestamp;   // "timestamp"; unused beyond being well formed
    std::string From;                    // "from"; unused, the sender comes from configuration
    std::string SenderName;              // "senderName"; unused
    std::string FirstName;               // "firstName"
    std::string LastName;                // "lastName"
    std::string UserName;                // "userName"
    std::string Email;                   // "email"
    std::string UserType;                // "userType"
    std::string ConfirmationLink;        // "confirmationLink"
    std::string TemplateType;            // "templateType"

    friend bool operator==(const EmailRequest&, const EmailRequest&) = default;
};

// Decodes one delivery body into `into`, which the caller passes fresh. The body must be one
// JSON value: an object, or null (which leaves the record as it is). Keys match the JSON keys
// above exactly or, failing that, under simple case folding; other keys are skipped. A text
// field takes a string (decoded, with bad UTF-8 and lone surrogates repaired to U+FFFD) and
// ignores null; duplicates apply in order. The timestamp takes null or an RFC 3339 string.
// Errors, in precedence: the syntax error; the timestamp that cannot be read (decoding stops
// there); the first value of the wrong kind, reported after the whole object was read.
// On an error `into` may be partly filled and is to be thrown away.
base::Status DecodeEmailRequest(std::string_view body, EmailRequest& into);

}  // namespace models
