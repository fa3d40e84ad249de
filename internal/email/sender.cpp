#include "email/sender.hpp"

#include <array>
#include <string>

#include "base/log.hpp"
#include "email/message.hpp"
#include "mail/address.hpp"
#include "smtp/client.hpp"

namespace email {
namespace {

base::Status checkAddresses(std::string_view from, std::string_view to) {
    if (auto parsed = mail::ParseAddress(from); !parsed) return base::Fail(base::Wrap("invalid from address", parsed.error()));
    if (auto parsed = mail::ParseAddress(to); !parsed) return base::Fail(base::Wrap("invalid to address", parsed.error()));
    return {};
}

void logOutcome(std::string_view to, const base::Status& sent) {
    std::string line;
    if (sent) {
        line.append("Email sent successfully to ").append(to);
    } else {
        line.append("Failed to send email to ").append(to).append(": ").append(sent.error().Message());
    }
    base::log::Print(line);
}

}  // namespace

Sender NewSender(const config::Config& cfg) { return Sender(cfg); }

asio::awaitable<base::Status> Sender::Send(std::string_view to, std::string_view subject,
                                           std::string_view htmlBody) const {
    const config::SMTPConfig& settings = config_.SMTP;
    const smtp::PlainAuth auth{"", settings.Username, settings.Password, settings.Host};
    const std::string_view from = settings.From.empty() ? settings.Username : settings.From;

    if (auto checked = checkAddresses(from, to); !checked) co_return checked;
    if (subject.find_first_of("\r\n") != std::string_view::npos) {
        co_return base::Fail("subject contains a line break");
    }

    // The header block and the body stay two pieces; the client copies each once.
    const std::string header = HeaderBlock(from, to, subject, RandomFirstHeaderLine());
    const std::array<std::string_view, 2> message = {header, htmlBody};
    const std::array<std::string_view, 1> recipients = {to};
    const std::string address = settings.Host + ":" + settings.Port;
    const smtp::Submission submission{address, auth, from, recipients, message};

    base::Status sent = co_await smtp::SendMail(submission);
    logOutcome(to, sent);
    co_return sent;
}

}  // namespace email
