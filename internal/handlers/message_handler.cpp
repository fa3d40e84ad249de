#include "handlers/message_handler.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "templates/templates.hpp"

namespace handlers {
namespace {

// The one template type there is; compared byte for byte, nothing trimmed or folded.
constexpr std::string_view kEmailConfirmation = "email_confirmation";

void logFor(std::string_view words, std::string_view to) {
    std::string line(words);
    line.append(to);
    base::log::Print(line);
}

base::Error unknownTemplateType(std::string_view to) {
    std::string text = "no template type specified for email to ";
    text.append(to).append(". Available types: 'email_confirmation'");
    return base::Error(std::move(text));
}

// CurrentYear stays 0: the renderer sets it from the local clock.
templates::EmailTemplateData templateData(const models::EmailRequest& emailReq) {
    templates::EmailTemplateData data;
    data.FirstName = emailReq.FirstName;
    data.LastName = emailReq.LastName;
    data.UserName = emailReq.UserName;
    data.Email = emailReq.Email;
    data.UserType = emailReq.UserType;
    data.ConfirmationLink = emailReq.ConfirmationLink;
    return data;
}

}  // namespace

asio::awaitable<base::Status> HandleEmailMessage(const models::EmailRequest& emailReq,
                                                 const email::Sender& emailSvc) {
    logFor("Processing email for: ", emailReq.To);
    if (emailReq.TemplateType != kEmailConfirmation) co_return base::Fail(unknownTemplateType(emailReq.To));

    const base::Result<std::string> htmlBody = templates::GenerateEmailConfirmationTemplate(templateData(emailReq));
    if (!htmlBody) co_return base::Fail(base::Wrap("failed to generate email template", htmlBody.error()));
    logFor("Generated email confirmation template for ", emailReq.To);

    const base::Status sent = co_await emailSvc.Send(emailReq.To, emailReq.Subject, *htmlBody);
    if (!sent) co_return base::Fail(base::Wrap("failed to send email", sent.error()));
    logFor("Successfully processed email for ", emailReq.To);
    co_return base::Status{};
}

}  // namespace handlers
