#pragma once

#include <string>
#include <string_view>

namespace e2e {

constexpr std::string_view kConfirmationSubject = "Confirm your e-mail address";

// The JSON body of a request for Ada Lovelace's confirmation e-mail to `to`, as a client
// publishes it; `templateType` other than email_confirmation makes a request the service
// refuses.
std::string ConfirmationRequest(std::string_view to, std::string_view subject = kConfirmationSubject,
                                std::string_view templateType = "email_confirmation");

}  // namespace e2e
