#pragma once

#include <chrono>

namespace amqp {

// When to send a heartbeat and when to give the broker up, for a settled interval of H
// seconds: look every H/2; send when more than H/2 less one second has passed since our
// last frame of any kind; the broker is lost when nothing at all has come from it for
// 3 x H/2. An interval of 0 disables both.
class HeartbeatClock {
public:
    using Clock = std::chrono::steady_clock;

    HeartbeatClock(std::chrono::seconds interval, Clock::time_point now)
        : interval_(interval), lastSent_(now), lastReceived_(now) {}

    bool Enabled() const { return interval_.count() > 0; }
    Clock::duration CheckEvery() const { return std::chrono::duration_cast<Clock::duration>(interval_) / 2; }

    void FrameSent(Clock::time_point now) { lastSent_ = now; }
    void FrameReceived(Clock::time_point now) { lastReceived_ = now; }

    bool ShouldSend(Clock::time_point now) const {
        return Enabled() && now - lastSent_ > CheckEvery() - std::chrono::seconds(1);
    }
    bool BrokerLost(Clock::time_point now) const { return Enabled() && now - lastReceived_ >= 3 * CheckEvery(); }

private:
    std::chrono::seconds interval_;
    Clock::time_point lastSent_;
    Clock::time_point lastReceived_;
};

}  // namespace amqp
