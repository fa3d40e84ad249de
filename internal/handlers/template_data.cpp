#include "handlers/template_data.hpp"

#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace handlers {

base::Status CheckTemplateType(const models::EmailRequest& emailReq) {
    constexpr std::string_view kEmailConfirmation = "email_confirmation";
    if (emailReq.TemplateType == kEmailConfirmation) return {};
    // The text ends up in the worker's log line, so the recipient is shown as there.
    std::string text = "no template type specified for email to ";
    text.append(base::ShowRequestText(emailReq.To)).append(". Available types: 'email_confirmation'");
    return base::Fail(std::move(text));
}

templates::EmailTemplateData TemplateDataFor(const models::EmailRequest& emailReq) {
    templates::EmailTemplateData data;
    data.FirstName = emailReq.FirstName;
    data.LastName = emailReq.LastName;
    data.UserName = emailReq.UserName;
    data.Email = emailReq.Email;
    data.UserType = emailReq.UserType;
    data.ConfirmationLink = emailReq.ConfirmationLink;
    return data;
}

}  // namespace handlers
