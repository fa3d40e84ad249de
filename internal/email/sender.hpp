#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"

namespace email {

// Delivers one finished e-mail per call to the SMTP server of the configuration. Holds
// only a reference to the shared configuration, so any number of workers may call Send
// at the same time.
class Sender {
public:
    explicit Sender(const config::Config& cfg) : config_(cfg) {}

    // Checks the sender and recipient addresses and the subject, then submits an HTML
    // message on a connection of its own. The From and To lines carry the texts as given,
    // MAIL FROM and RCPT TO only the address each holds (a group's one member). Logs the
    // outcome of every submission; failed checks are returned unlogged. Runs on the
    // caller's executor. The texts must outlive the awaited call.
    asio::awaitable<base::Status> Send(std::string_view to, std::string_view subject,
                                       std::string_view htmlBody) const;

private:
    const config::Config& config_;
};

// Opens nothing and checks nothing: a wrong setting shows at the first Send.
Sender NewSender(const config::Config& cfg);

}  // namespace email
