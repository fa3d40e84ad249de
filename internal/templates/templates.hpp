#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace templates {

// The data of the confirmation e-mail.
struct EmailTemplateData {
    std::string FirstName;
    std::string LastName;
    std::string UserName;
    std::string Email;
    std::string UserType;
    std::string ConfirmationLink;
    std::int64_t CurrentYear = 0;  // set from the local clock on every render; callers leave it
};

// Renders the confirmation e-mail's HTML body: every text field escaped for where it
// stands, the link filtered to http, https and mailto in the button. CurrentYear is
// always the current calendar year of the local time zone, whatever `data` holds.
// Any text is accepted in every field; an error comes only from the template itself,
// and then the text is empty.
base::Result<std::string> GenerateEmailConfirmationTemplate(EmailTemplateData data);

}  // namespace templates
