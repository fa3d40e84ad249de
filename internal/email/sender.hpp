#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "dkim/signer.hpp"
#include "email/message_id.hpp"

namespace smtp {
class ConnectionPool;
class StopSignal;
}

namespace email {

// Delivers one finished e-mail per call to the SMTP server of the configuration. Holds a
// reference to the shared configuration and, with SMTP_KEEPALIVE, the connections kept
// between messages (shared by its copies), so any number of workers of the one io thread
// may call Send at the same time. With a signer (DKIM_*), every message is signed with it;
// the copies share its key.
class Sender {
public:
    explicit Sender(const config::Config& cfg, std::optional<dkim::Signer> signer = std::nullopt);

    // Checks the sender and recipient addresses (their syntax and RFC 5321's sizes) and the
    // subject, then submits the message (email/message.hpp) on a connection of its own:
    // HTML alone, or with `textBody` as its plain-text alternative (with EMAIL_TEXT_PART
    // and no `textBody`, html::RenderText of the HTML is that alternative). With a signer,
    // a DKIM-Signature over the assembled fields and body goes first. `key` makes its
    // Message-ID. The From and To fields carry the texts as given where they are ASCII,
    // MAIL FROM and RCPT TO only the address each holds (a group's one member). Logs the
    // outcome of every submission; failed checks are returned unlogged. Runs on the
    // caller's executor. The texts must outlive the awaited call.
    asio::awaitable<base::Status> Send(std::string_view to, std::string_view subject, std::string_view htmlBody,
                                       RequestKey key, std::optional<std::string_view> textBody = std::nullopt) const;

    // With SMTP_KEEPALIVE: QUITs every kept connection and returns once they are closed
    // (10 s at most). Call it once the workers are done. Without it: returns at once.
    asio::awaitable<void> Close() const;

    // The stop: every submission of this Sender and its copies that has not yet written its
    // final dot ends at once with smtp::AbandonedAtStop(), and so does every later one; one
    // waiting for the reply to its final dot gets it, or its time limit.
    void Abandon() const;

private:
    const config::Config& config_;
    std::shared_ptr<smtp::StopSignal> stop_;  // shared by the copies
    std::shared_ptr<smtp::ConnectionPool> pool_;  // with SMTP_KEEPALIVE only
    std::optional<dkim::Signer> signer_;          // with DKIM_* only
};

// Opens nothing and checks nothing: a wrong setting shows at the first Send.
Sender NewSender(const config::Config& cfg, std::optional<dkim::Signer> signer = std::nullopt);

}  // namespace email
