#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "amqp/frame.hpp"
#include "amqp/tuning.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"

namespace amqp {

struct OpeningSettings {
    std::string Username;
    std::string Password;
    std::string Vhost;
    std::vector<AuthMechanism> Mechanisms;
    std::uint16_t ChannelMax = 0;
    std::chrono::seconds Heartbeat{10};
    std::string Locale;
};

OpeningSettings SettingsFrom(const URI& uri, std::string_view locale);

// The opening handshake as a state machine without sockets: protocol header, then
// start / start-ok, tune / tune-ok, open / open-ok. Fed the broker's frames one by one, it
// appends what to send to `out`. Failures are reported by the phase they happen in, as the
// broker's refusals cannot be told apart from other losses there: after start-ok any
// failure is a refused login, after open a refused vhost.
class Opening {
public:
    enum class Phase { AwaitingStart, AwaitingTune, AwaitingOpenOk, Open, Failed };

    explicit Opening(OpeningSettings settings) : settings_(std::move(settings)) {}
    // Wipes the password, if start-ok has not done so.
    ~Opening();
    Opening(Opening&&) = default;
    Opening& operator=(Opening&&) = default;

    // What the client sends first.
    std::string_view Begin() const { return kProtocolHeader; }

    // Takes one frame. Returns true once connection.open-ok has arrived.
    base::Result<bool> OnFrame(const Frame& frame, std::string& out);

    // The error to report when the connection fails in the current phase for `cause`
    // (an I/O error, a timeout, a malformed frame).
    base::Error FailureFor(const base::Error& cause) const;

    Phase CurrentPhase() const { return phase_; }
    const Tuning& Tuned() const { return tuned_; }

private:
    base::Result<bool> onStart(const Frame& frame, std::string& out);
    base::Result<bool> onTune(const Frame& frame, std::string& out);
    base::Result<bool> onOpenOk(const Frame& frame);
    base::Result<bool> fail(base::Error error);

    OpeningSettings settings_;
    Phase phase_ = Phase::AwaitingStart;
    Tuning tuned_;
};

}  // namespace amqp
