#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "email/message_id.hpp"

namespace io {
class LoopPool;
}

namespace smtp {
class LoopPools;
class LoopStops;
}

namespace email {

// Delivers one finished e-mail per call to the SMTP server of the configuration. Holds a
// reference to the shared configuration and, with SMTP_KEEPALIVE, the connections kept
// between messages (shared by its copies), so any number of workers may call Send at the
// same time. Made with the process's event loops, it keeps the connections of each loop
// apart, used by that loop's workers alone, and its stop reaches every loop; made
// without, all its callers must share one thread.
class Sender {
public:
    explicit Sender(const config::Config& cfg, io::LoopPool* loops = nullptr);

    // Checks the sender and recipient addresses (their syntax and RFC 5321's sizes) and the
    // subject, then submits the message (email/message.hpp) on a connection of its own:
    // HTML alone, or with `textBody` as its plain-text alternative. `key` makes its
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
    std::shared_ptr<smtp::LoopStops> stop_;  // shared by the copies
    std::shared_ptr<smtp::LoopPools> pool_;  // with SMTP_KEEPALIVE only
};

// Opens nothing and checks nothing: a wrong setting shows at the first Send.
Sender NewSender(const config::Config& cfg, io::LoopPool* loops = nullptr);

}  // namespace email
