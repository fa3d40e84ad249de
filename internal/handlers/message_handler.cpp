#include "handlers/message_handler.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "handlers/template_data.hpp"
#include "observe/observe.hpp"
#include "templates/templates.hpp"

namespace handlers {
namespace {

// The recipient is the publisher's text: escaped so that it cannot start a line of its own.
void logFor(std::string_view words, std::string_view to) {
    std::string line(words);
    line.append(base::ShowRequestText(to));
    base::log::Print(line, {.To = to});
}

}  // namespace

asio::awaitable<base::Status> HandleEmailMessage(const models::EmailRequest& emailReq,
                                                 const email::Sender& emailSvc, email::RequestKey key) {
    logFor("Processing email for: ", emailReq.To);
    if (auto known = CheckTemplateType(emailReq); !known) {
        base::Error unknown = known.error();
        unknown.SetStage(observe::stage::kTemplate);
        co_return base::Fail(std::move(unknown));
    }

    const base::Result<std::string> htmlBody = templates::GenerateEmailConfirmationTemplate(TemplateDataFor(emailReq));
    if (!htmlBody) {
        base::Error failed = base::Wrap("failed to generate email template", htmlBody.error());
        failed.SetStage(observe::stage::kTemplate);
        co_return base::Fail(std::move(failed));
    }
    logFor("Generated email confirmation template for ", emailReq.To);

    const base::Status sent = co_await emailSvc.Send(emailReq.To, emailReq.Subject, *htmlBody, key);
    if (!sent) co_return base::Fail(base::Wrap("failed to send email", sent.error()));
    logFor("Successfully processed email for ", emailReq.To);
    co_return base::Status{};
}

}  // namespace handlers
