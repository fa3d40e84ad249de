#include "templates/templates.hpp"

#include <ctime>

#include "base/platform.hpp"
#include "html/template.hpp"
#include "templates/email_confirmation_html.hpp"

namespace templates {
namespace {

// The document never changes while the process runs, so it is parsed and analysed once,
// on first use; every render then only reads it, from any number of workers at once.
const base::Result<html::Template>& emailTemplate() {
    static const base::Result<html::Template> parsed = html::Template::Parse("email", kEmailConfirmationHtml);
    return parsed;
}

std::int64_t currentLocalYear() {
    const std::tm local = base::platform::LocalTime(std::time(nullptr));
    return static_cast<std::int64_t>(local.tm_year) + 1900;
}

}  // namespace

base::Result<std::string> GenerateEmailConfirmationTemplate(EmailTemplateData data) {
    const auto& parsed = emailTemplate();
    if (!parsed) return base::Fail(parsed.error());

    data.CurrentYear = currentLocalYear();
    html::Fields fields;
    fields.Set("FirstName", data.FirstName)
        .Set("LastName", data.LastName)
        .Set("UserName", data.UserName)
        .Set("Email", data.Email)
        .Set("UserType", data.UserType)
        .Set("ConfirmationLink", data.ConfirmationLink)
        .Set("CurrentYear", data.CurrentYear);
    return parsed->Execute(fields);
}

}  // namespace templates
