#include "email/sender.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/host_port.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "email/message.hpp"
#include "email/message_id.hpp"
#include "html/text_rendering.hpp"
#include "mail/address.hpp"
#include "mail/address_size.hpp"
#include "mail/mailbox.hpp"
#include "observe/observe.hpp"
#include "email/rate_limiter.hpp"
#include "email/relay_report.hpp"
#include "email/relays.hpp"
#include "rabbitmq/backoff.hpp"
#include "smtp/client.hpp"
#include "smtp/commands.hpp"
#include "smtp/failure.hpp"
#include "smtp/loop_pools.hpp"
#include "smtp/loop_stops.hpp"
#include "smtp/pool.hpp"
#include "smtp/server_address.hpp"
#include "smtp/stop_signal.hpp"

namespace email {
namespace {

// One side of the envelope: the addr-spec that MAIL FROM or RCPT TO carries (never a
// display name or comment), and what the parser read in the text, for the header.
struct Party {
    std::string envelope;
    mail::Address parsed;
};

// A failure of the checks before any connection, marked as such for the failure counts.
std::unexpected<base::Error> refuse(base::Error error) {
    error.SetStage(observe::stage::kAddress);
    return base::Fail(std::move(error));
}

// `text` as an address of the envelope, or why it cannot be one: "invalid from address: %v"
// or "invalid to address: %v" as `role` says.
base::Result<Party> checkParty(std::string_view text, std::string_view role) {
    const std::string context = "invalid " + std::string(role) + " address";
    auto parsed = mail::ParseAddress(text);
    if (!parsed) return refuse(base::Wrap(context, parsed.error()));
    std::string envelope = mail::EnvelopeMailbox(parsed->Address);
    if (auto sized = mail::CheckAddressSize(envelope); !sized) return refuse(base::Wrap(context, sized.error()));
    return Party{std::move(envelope), std::move(*parsed)};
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

// The DKIM-Signature over the message as it goes on the wire, put in front of its fields.
base::Status sign(const dkim::Signer& signer, Message& message) {
    std::vector<dkim::HeaderField> fields;
    fields.reserve(message.Fields().size());
    // The signer reads a value as it follows the colon; the header block writes one space.
    for (const HeaderField& field : message.Fields()) fields.push_back({field.Name, " " + field.Value});
    auto signature = signer.SignatureField(fields, message.Body());
    if (!signature) return base::Fail(signature.error());
    message.Prepend({std::move(signature->Name), std::move(signature->Value)});
    return {};
}

// The relay series of `name`: those of the process, made once for each relay however many
// senders name it.
observe::RelayMetrics* relayMetricsOf(const std::string& name) {
    auto& relays = observe::Service().Relays;
    for (observe::RelayMetrics& metrics : relays) {
        if (metrics.Name == name) return &metrics;
    }
    return &observe::Service().AddRelay(name);
}

}  // namespace

base::Error AllRelaysDown() {
    base::Error error("smtp: every relay is down", base::ErrorClass::Network);
    error.SetStage(smtp::stage::kConnect);
    return error;
}

// One relay as the sender submits to it.
struct Sender::Route {
    std::string name;  // "host:port", an IPv6 literal in brackets: for the log
    // Where to connect, as the configuration read it; or why every send to it fails.
    base::Result<base::HostPort> server = base::Fail("no server address");
    std::string username;
    std::string password;
    smtp::Tls tls = smtp::Tls::StartTls;
    // With SMTP_KEEPALIVE: the relay's kept connections, one pool per event loop. Only
    // submit() and close() use it.
    std::shared_ptr<smtp::LoopPools> pool;
    std::unique_ptr<RateLimiter> limiter;       // with SMTP_RATE_LIMIT: shared by every loop
    observe::RelayMetrics* metrics = nullptr;   // while the relays are tracked

    // The server a submission to this relay names: none while `server` holds an error,
    // for then submit fails before anything reads it.
    smtp::ServerAddress address() const {
        if (!server) return {};
        return {server->Host, server->Port, name};
    }

    // Through the kept connections with SMTP_KEEPALIVE, else on a connection of its own.
    asio::awaitable<base::Status> submit(const smtp::Submission& submission, smtp::StopSignal* stop) const {
        if (!server) co_return base::Fail(server.error());
        if (pool) co_return co_await pool->Send(submission);
        co_return co_await smtp::SendMail(submission, smtp::TimeLimits{}, stop);
    }

    asio::awaitable<void> close() const {
        if (pool) co_await pool->Close();
    }
};

struct Sender::Routes {
    std::vector<Route> each;  // in the order of SMTP_RELAYS
    // Which relays are up, with SMTP_RELAYS or SMTP_RATE_LIMIT; without either, the one
    // server is tried by every send, as the shared back-off lets the workers. Sends on
    // every loop share it: the methods below reach it under `setLock`, each for one call
    // and its events' lines and gauges, so that each line goes out once and in order.
    // Never held across an await.
    std::optional<RelaySet> set;
    std::mutex setLock;
    std::vector<observe::RelayMetrics*> metrics;  // as `each`, while tracked
    // SMTP_FROM (or the first relay's user when it is empty), read once at start: the
    // sender of every message, or the refusal every send returns.
    std::string fromText;
    base::Result<Party> from = base::Fail("no sender");

    std::optional<std::size_t> pick() {
        std::lock_guard guard(setLock);
        const auto picked = set->Pick(RelaySet::Clock::now());
        ReportRelayEvents(*set, metrics);
        return picked;
    }

    bool isUp(std::size_t relay) {
        std::lock_guard guard(setLock);
        set->Refresh(RelaySet::Clock::now());
        ReportRelayEvents(*set, metrics);
        return set->IsUp(relay);
    }

    void markSent(std::size_t relay) {
        std::lock_guard guard(setLock);
        set->MarkSent(relay);
        ReportRelayEvents(*set, metrics);
    }

    // Whether a relay is still up after this failure.
    bool markFailed(std::size_t relay) {
        std::lock_guard guard(setLock);
        set->MarkFailed(relay, RelaySet::Clock::now());
        const bool up = !set->AllDown(RelaySet::Clock::now());
        ReportRelayEvents(*set, metrics);
        return up;
    }

    bool allDown() {
        std::lock_guard guard(setLock);
        const bool down = set->AllDown(RelaySet::Clock::now());
        ReportRelayEvents(*set, metrics);
        return down;
    }
};

Sender::Sender(const config::Config& cfg, std::optional<dkim::Signer> signer, io::LoopPool* loops)
    : config_(cfg),
      stop_(loops ? std::make_shared<smtp::LoopStops>(*loops) : std::make_shared<smtp::LoopStops>()),
      routes_(std::make_shared<Routes>()),
      signer_(std::move(signer)) {
    const config::SMTPConfig& settings = cfg.SMTP;
    const bool tracked = settings.RelaysGiven || settings.RateLimit > 0;
    const std::vector<config::Relay> relays = config::RelaysOf(settings);
    routes_->fromText = settings.From.empty() && !relays.empty() ? relays.front().Username : settings.From;
    routes_->from = checkParty(routes_->fromText, "from");
    std::vector<std::string> names;
    for (const config::Relay& relay : relays) {
        Route route;
        route.server = relay.Server;
        route.name = relay.Name.empty() && relay.Server
                         ? base::JoinHostPort(relay.Server->Host, std::to_string(relay.Server->Port))
                         : relay.Name;
        route.username = relay.Username;
        route.password = relay.Password;
        route.tls = relay.TLS == config::TLSMode::Implicit ? smtp::Tls::Implicit : smtp::Tls::StartTls;
        if (settings.KeepAlive) {
            smtp::KeepAlive keep;
            keep.Idle = std::chrono::seconds(settings.IdleSeconds);
            keep.MaxMessages = settings.MaxMessages;
            const auto note = [](std::string_view line) { base::log::Print(line); };
            route.pool = loops ? std::make_shared<smtp::LoopPools>(*loops, keep, smtp::TimeLimits{}, note, stop_.get())
                               : std::make_shared<smtp::LoopPools>(keep, smtp::TimeLimits{}, note, stop_->Here({}));
        }
        if (tracked) {
            route.metrics = relayMetricsOf(route.name);
            routes_->metrics.push_back(route.metrics);
            names.push_back(route.name);
        }
        if (settings.RateLimit > 0) route.limiter = std::make_unique<RateLimiter>(settings.RateLimit, route.metrics);
        routes_->each.push_back(std::move(route));
    }
    if (tracked) routes_->set.emplace(std::move(names), settings.Order, rabbitmq::SystemRandom());
}

void Sender::Abandon() const {
    // Marked first, so that a wait for a turn that begins on any loop before that loop's
    // signal is triggered ends at once too; the signals then end those under way.
    for (Route& route : routes_->each) {
        if (route.limiter) route.limiter->Stop();
    }
    stop_->Trigger();
}

bool Sender::RelaysDown() const {
    if (!routes_->set) return false;
    return routes_->allDown();
}

Sender NewSender(const config::Config& cfg, std::optional<dkim::Signer> signer, io::LoopPool* loops) {
    return Sender(cfg, std::move(signer), loops);
}

asio::awaitable<void> Sender::Close() const {
    const std::shared_ptr<Routes> routes = routes_;
    for (const Route& route : routes->each) co_await route.close();
}

asio::awaitable<base::Status> Sender::Send(std::string_view to, std::string_view subject, std::string_view htmlBody,
                                           RequestKey key, std::optional<std::string_view> textBody) const {
    const config::SMTPConfig& settings = config_.SMTP;
    // Held for the whole send: the routes' rate limiters and pools outlive its waits.
    const std::shared_ptr<Routes> routes = routes_;
    const std::shared_ptr<smtp::LoopStops> stop = stop_;
    const std::string_view from = routes->fromText;
    // The sender is checked before the recipient: when both are invalid, the error names it.
    if (!routes->from) co_return base::Fail(routes->from.error());
    const Party& sender = *routes->from;
    const auto recipient = checkParty(to, "to");
    if (!recipient) co_return base::Fail(recipient.error());
    if (subject.find_first_of("\r\n") != std::string_view::npos) {
        co_return refuse(base::Error("subject contains a line break"));
    }
    // The address check lets a line break through inside a comment. The envelope holds
    // none, but the From and To lines carry the texts whole, so it is refused as the SMTP
    // client refuses one in a command line: a failed submission, logged, before connecting.
    if (smtp::ContainsLineBreak(from) || smtp::ContainsLineBreak(to)) {
        base::Status refused = refuse(base::Error(std::string(smtp::kLineBreakRefusal)));
        logOutcome(to, refused);
        co_return refused;
    }

    const auto messageId = MessageIdFor(key, domainOf(sender.parsed.Address));
    if (!messageId) co_return refuse(messageId.error());
    const std::string date = DateNow();
    std::string rendered;
    if (!textBody && config_.Email.TextPart) {
        rendered = html::RenderText(htmlBody);
        textBody = rendered;
    }
    Message assembled = AssembleMessage({.FromText = from, .From = sender.parsed, .ToText = to,
                                         .To = recipient->parsed, .Subject = subject, .Html = htmlBody,
                                         .Text = textBody, .Date = date, .MessageId = *messageId},
                                        RandomFirstField());
    if (signer_) {
        if (base::Status signature = sign(*signer_, assembled); !signature) {
            logOutcome(to, signature);
            co_return signature;
        }
    }
    // The header block and the body stay two pieces; the client copies each once.
    const std::string header = assembled.HeaderBlock();
    const std::array<std::string_view, 2> message = {header, assembled.Body()};
    const std::array<std::string_view, 1> recipients = {recipient->envelope};

    // Each relay is tried at most once: a message that every relay failed waits under the
    // shared back-off rather than going round again at once. A turn that came while its
    // relay went down is not used, and does not count as a try.
    base::Status sent = base::Fail(AllRelaysDown());
    std::size_t tries = 0;
    for (std::size_t picks = 0; tries < routes->each.size() && picks < 2 * routes->each.size(); ++picks) {
        std::size_t index = 0;
        if (routes->set) {
            const auto picked = routes->pick();
            if (!picked) break;
            index = *picked;
        }
        Route& route = routes->each[index];
        if (route.limiter) {
            // On a timer of this task's loop, ended by this loop's stop signal.
            if (co_await route.limiter->Wait(stop->Here(co_await asio::this_coro::executor)) ==
                RateLimiter::Turn::Stopped) {
                sent = base::Fail(smtp::AbandonedAtStop());
                break;
            }
            if (routes->set && !routes->isUp(index)) continue;
        }

        ++tries;
        const smtp::ServerAddress server = route.address();
        const smtp::PlainAuth auth{"", route.username, route.password, server.Host};
        const smtp::Submission submission{server,  auth,      sender.envelope,   recipients,
                                          message, route.tls, settings.HeloName};
        // With SMTP_KEEPALIVE a submission runs from MAIL on a kept connection, or from the
        // connect when it opens one, to the end of its transaction: QUIT is not its own.
        const auto start = std::chrono::steady_clock::now();
        sent = co_await route.submit(submission, stop->Here(co_await asio::this_coro::executor));
        observe::Service().SmtpSeconds.Observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!routes->set) break;
        if (sent) {
            routes->markSent(index);
            route.metrics->Sends.Add();
            break;
        }
        if (!smtp::ServerAtFault(sent.error())) break;
        const bool oneUp = routes->markFailed(index);
        route.metrics->Failures.Add();
        const bool another = tries < routes->each.size() && oneUp;
        if (another) {
            base::log::Print("Failed to send email to " + base::ShowRequestText(to) + " through " + route.name + ": " +
                             sent.error().Message() + "; trying the next relay");
        }
    }
    logOutcome(to, sent);
    co_return sent;
}

}  // namespace email
