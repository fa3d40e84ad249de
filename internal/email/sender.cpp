#include "email/sender.hpp"

#include <array>
#include <chrono>
#include <string>

#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "email/message.hpp"
#include "email/message_id.hpp"
#include "mail/address.hpp"
#include "mail/address_size.hpp"
#include "mail/mailbox.hpp"
#include "observe/observe.hpp"
#include "smtp/client.hpp"
#include "smtp/commands.hpp"
#include "smtp/loop_pools.hpp"
#include "smtp/loop_stops.hpp"
#include "smtp/pool.hpp"
#include "smtp/server_address.hpp"

namespace email {
namespace {

// What MAIL FROM and RCPT TO carry: the addr-spec alone, never a display name or comment;
// and what the parser read in each text, for the header.
struct Envelope {
    std::string from;
    std::string to;
    mail::Address sender;
    mail::Address recipient;
};

// A failure of the checks before any connection, marked as such for the failure counts.
std::unexpected<base::Error> refuse(base::Error error) {
    error.SetStage(observe::stage::kAddress);
    return base::Fail(std::move(error));
}

base::Result<Envelope> checkAddresses(std::string_view from, std::string_view to) {
    auto sender = mail::ParseAddress(from);
    if (!sender) return refuse(base::Wrap("invalid from address", sender.error()));
    std::string envelopeFrom = mail::EnvelopeMailbox(sender->Address);
    if (auto sized = mail::CheckAddressSize(envelopeFrom); !sized) {
        return refuse(base::Wrap("invalid from address", sized.error()));
    }
    auto recipient = mail::ParseAddress(to);
    if (!recipient) return refuse(base::Wrap("invalid to address", recipient.error()));
    std::string envelopeTo = mail::EnvelopeMailbox(recipient->Address);
    if (auto sized = mail::CheckAddressSize(envelopeTo); !sized) {
        return refuse(base::Wrap("invalid to address", sized.error()));
    }
    return Envelope{std::move(envelopeFrom), std::move(envelopeTo), std::move(*sender), std::move(*recipient)};
}

// The domain of an addr-spec: what follows its last '@' (a quoted local part may hold one).
std::string_view domainOf(std::string_view addrSpec) {
    const std::size_t at = addrSpec.rfind('@');
    return at == std::string_view::npos ? std::string_view() : addrSpec.substr(at + 1);
}

// The recipient is the publisher's text: escaped so that it cannot start a line of its own.
// The error stays as it is: the server's own multi-line replies are meant to show.
void logOutcome(std::string_view to, const base::Status& sent) {
    std::string line;
    if (sent) {
        line.append("Email sent successfully to ").append(base::ShowRequestText(to));
        base::log::Print(line, {.To = to, .Outcome = "sent"});
    } else {
        line.append("Failed to send email to ").append(base::ShowRequestText(to)).append(": ").append(sent.error().Message());
        base::log::Print(line, {.To = to, .Outcome = "failed", .Error = sent.error().Message()});
    }
}

}  // namespace

Sender::Sender(const config::Config& cfg, io::LoopPool* loops)
    : config_(cfg), stop_(loops ? std::make_shared<smtp::LoopStops>(*loops) : std::make_shared<smtp::LoopStops>()) {
    if (!cfg.SMTP.KeepAlive) return;
    smtp::KeepAlive keep;
    keep.Idle = std::chrono::seconds(cfg.SMTP.IdleSeconds);
    keep.MaxMessages = cfg.SMTP.MaxMessages;
    const auto note = [](std::string_view line) { base::log::Print(line); };
    pool_ = loops ? std::make_shared<smtp::LoopPools>(*loops, keep, smtp::TimeLimits{}, note, stop_.get())
                  : std::make_shared<smtp::LoopPools>(keep, smtp::TimeLimits{}, note, stop_->Here({}));
}

void Sender::Abandon() const { stop_->Trigger(); }

Sender NewSender(const config::Config& cfg, io::LoopPool* loops) { return Sender(cfg, loops); }

asio::awaitable<void> Sender::Close() const {
    if (pool_) co_await pool_->Close();
}

asio::awaitable<base::Status> Sender::Send(std::string_view to, std::string_view subject, std::string_view htmlBody,
                                           RequestKey key, std::optional<std::string_view> textBody) const {
    const config::SMTPConfig& settings = config_.SMTP;
    // An IPv6 literal may be configured with or without brackets; the server's name, which
    // the certificate and the credentials are checked against, has none.
    const std::string_view host = smtp::ServerName(settings.Host);
    const smtp::PlainAuth auth{"", settings.Username, settings.Password, host};
    const std::string_view from = settings.From.empty() ? settings.Username : settings.From;

    const auto envelope = checkAddresses(from, to);
    if (!envelope) co_return base::Fail(envelope.error());
    if (subject.find_first_of("\r\n") != std::string_view::npos) {
        co_return refuse(base::Error("subject contains a line break"));
    }
    // The address check lets a line break through inside a comment. The envelope holds
    // none, but the From and To lines carry the texts whole, so it is refused as the SMTP
    // client refuses one in a command line: a failed submission, logged, before connecting.
    if (smtp::ContainsLineBreak(from) || smtp::ContainsLineBreak(to)) {
        base::Status refused = refuse(base::Error("smtp: A line must not contain CR or LF"));
        logOutcome(to, refused);
        co_return refused;
    }

    const auto messageId = MessageIdFor(key, domainOf(envelope->sender.Address));
    if (!messageId) co_return refuse(messageId.error());
    const std::string date = DateNow();
    const Message assembled = AssembleMessage({.FromText = from, .From = envelope->sender, .ToText = to,
                                               .To = envelope->recipient, .Subject = subject, .Html = htmlBody,
                                               .Text = textBody, .Date = date, .MessageId = *messageId},
                                              RandomFirstField());
    // The header block and the body stay two pieces; the client copies each once.
    const std::string header = assembled.HeaderBlock();
    const std::array<std::string_view, 2> message = {header, assembled.Body()};
    const std::array<std::string_view, 1> recipients = {envelope->to};
    const std::string address = smtp::JoinHostPort(host, settings.Port);
    const smtp::Tls tls = settings.TLS == config::TLSMode::Implicit ? smtp::Tls::Implicit : smtp::Tls::StartTls;
    const smtp::Submission submission{address, auth, envelope->from, recipients, message, tls, settings.HeloName};

    // With SMTP_KEEPALIVE a submission runs from MAIL on a kept connection, or from the
    // connect when it opens one, to the end of its transaction: QUIT is not its own.
    const auto start = std::chrono::steady_clock::now();
    base::Status sent;
    if (pool_) {
        sent = co_await pool_->Send(submission);
    } else {
        sent = co_await smtp::SendMail(submission, smtp::TimeLimits{}, stop_->Here(co_await asio::this_coro::executor));
    }
    observe::Service().SmtpSeconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logOutcome(to, sent);
    co_return sent;
}

}  // namespace email
