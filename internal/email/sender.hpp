#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "dkim/signer.hpp"
#include "email/message_id.hpp"

namespace io {
class LoopPool;
}

namespace smtp {
class LoopPools;
class LoopStops;
}

namespace email {

// Delivers one finished e-mail per call through the SMTP relays of the configuration: the
// one server of SMTP_HOST, or those of SMTP_RELAYS in their order (failover or
// round-robin), each at most SMTP_RATE_LIMIT messages a second. Holds a reference to the
// shared configuration and, shared by its copies, the relays' state and, with
// SMTP_KEEPALIVE, each relay's connections kept between messages, so any number of
// workers may call Send at the same time. With a signer (DKIM_*), every message is signed
// with it; the copies share its key. Made with the process's event loops, it keeps the
// connections of each loop apart, used by that loop's workers alone, and its stop reaches
// every loop; made without, all its callers must share one thread. Tracked relays (which
// are up, their down times, the round-robin turn, each relay's rate) are one state for
// every loop, under a lock held for a step alone: SMTP_RATE_LIMIT holds for the process.
class Sender {
public:
    explicit Sender(const config::Config& cfg, std::optional<dkim::Signer> signer = std::nullopt,
                    io::LoopPool* loops = nullptr);

    // Checks the sender and recipient addresses (their syntax and RFC 5321's sizes) and the
    // subject, then submits the message (email/message.hpp): HTML alone, or with
    // `textBody` as its plain-text alternative (with EMAIL_TEXT_PART and no `textBody`,
    // html::RenderText of the HTML is that alternative). With a signer, a DKIM-Signature
    // over the assembled fields and body goes first. `key` makes its Message-ID. The From
    // and To fields carry the texts as given where they are ASCII, MAIL FROM and RCPT TO
    // only the address each holds (a group's one member). Logs the outcome of every
    // submission; failed checks are returned unlogged. Runs on the caller's executor. The
    // texts must outlive the awaited call.
    //
    // With SMTP_RELAYS (or SMTP_RATE_LIMIT) the relays are tracked: a failure that is the
    // server's (smtp::ServerAtFault) takes its relay down for a while and the message goes
    // on at once to the next relay that is up, each relay tried once; only when none is
    // left is the failure returned (the last relay's, or AllRelaysDown()). A refusal of the
    // message itself is returned as it is. A send waits for its relay's turn under
    // SMTP_RATE_LIMIT, on a timer of its own loop; a stop ends the wait with
    // smtp::AbandonedAtStop().
    asio::awaitable<base::Status> Send(std::string_view to, std::string_view subject, std::string_view htmlBody,
                                       RequestKey key, std::optional<std::string_view> textBody = std::nullopt) const;

    // With SMTP_KEEPALIVE: QUITs every kept connection of every relay and returns once they
    // are closed (10 s at most). Call it once the workers are done. Without it: returns at
    // once.
    asio::awaitable<void> Close() const;

    // The stop: every submission of this Sender and its copies that has not yet written its
    // final dot ends at once with smtp::AbandonedAtStop(), and so does every later one, a
    // send waiting for its turn under SMTP_RATE_LIMIT included; one waiting for the reply
    // to its final dot gets it, or its time limit.
    void Abandon() const;

    // Whether every relay is down now (the service is not ready); false while the relays
    // are not tracked. Logs the relays that came back meanwhile.
    bool RelaysDown() const;

private:
    struct Route;
    struct Routes;

    const config::Config& config_;
    std::shared_ptr<smtp::LoopStops> stop_;  // shared by the copies
    std::shared_ptr<Routes> routes_;         // shared by the copies
    std::optional<dkim::Signer> signer_;     // with DKIM_* only
};

// The failure of a send that found every relay down before it could try one: "smtp:
// every relay is down", of the class Network at the connect, so that it counts as the
// server's fault.
base::Error AllRelaysDown();

// Opens nothing and checks nothing: a wrong setting shows at the first Send.
Sender NewSender(const config::Config& cfg, std::optional<dkim::Signer> signer = std::nullopt,
                 io::LoopPool* loops = nullptr);

}  // namespace email
