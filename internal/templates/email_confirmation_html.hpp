#pragma once

#include <string_view>

namespace templates {

// The confirmation document exactly as email_confirmation.html holds it, compiled in at
// build time.
extern const std::string_view kEmailConfirmationHtml;

}  // namespace templates
