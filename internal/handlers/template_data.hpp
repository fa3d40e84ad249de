#pragma once

#include "base/error.hpp"
#include "models/models.hpp"
#include "templates/templates.hpp"

namespace handlers {

// Succeeds when the request names the one template there is, "email_confirmation",
// compared byte for byte; otherwise "no template type specified for email to %s.
// Available types: 'email_confirmation'".
base::Status CheckTemplateType(const models::EmailRequest& emailReq);

// The six texts of the request that the confirmation e-mail shows. CurrentYear stays 0:
// the renderer sets it from the local clock.
templates::EmailTemplateData TemplateDataFor(const models::EmailRequest& emailReq);

}  // namespace handlers
