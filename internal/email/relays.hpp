#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "rabbitmq/backoff.hpp"

namespace email {

// How long a relay at fault stays down: 2 s after its first failure, twice as long after
// each failure once it is back, up to 2 min; a message sent through it starts over.
inline constexpr rabbitmq::Backoff::Schedule kRelayDownSchedule{.First = std::chrono::seconds(2),
                                                                .Cap = std::chrono::minutes(2)};

// The relays a send may go to and which of them are up. A relay at fault (the server's
// failures) is down for a time that grows with its consecutive failures, as a Backoff
// holds them, and comes back by itself when that time is over; a message sent through it
// ends its failures. Failover picks the first relay that is up, so it returns to the first
// as soon as that is back; round-robin takes the relays that are up in turn.
//
// Each change of a relay between up and down is an Event, once: TakeEvents() hands them
// over, in order, for a line each and the relay's gauge. A relay's return is seen at the
// first call with a `now` past its down time (Pick, AllDown or Refresh).
//
// Pure: the caller passes the time. Not thread-safe: the sender, whose sends on every
// event loop share one set, holds it under a lock for each call.
class RelaySet {
public:
    using Clock = rabbitmq::Backoff::Clock;

    struct Event {
        enum class Kind { Down, Back };
        Kind What = Kind::Down;
        std::size_t Relay = 0;
        std::uint64_t Failures = 0;     // Down: the consecutive failures that took it down
        Clock::duration DownFor{};      // Down: until it is tried again
    };

    // `names` ("host:port"), at least one, in the order of SMTP_RELAYS.
    RelaySet(std::vector<std::string> names, config::RelayOrder order, rabbitmq::Backoff::Random random,
             rabbitmq::Backoff::Schedule schedule = kRelayDownSchedule);

    // The relay for the next attempt; none while every relay is down.
    std::optional<std::size_t> Pick(Clock::time_point now);

    // The attempt through `relay` failed by the server's fault. A relay that is up goes
    // down; one already down (attempts that were under way together) stays down as long.
    void MarkFailed(std::size_t relay, Clock::time_point now);

    // The relay took a message: its failures are over, and a relay that was down is back.
    void MarkSent(std::size_t relay);

    // Notes every relay whose down time is over at `now` as back.
    void Refresh(Clock::time_point now);

    // Every relay is down at `now`: the shared back-off applies, and the service is not ready.
    bool AllDown(Clock::time_point now);

    bool IsUp(std::size_t relay) const { return !relays_[relay].Down; }
    // When a relay that is down is tried again; meaningless for one that is up.
    Clock::time_point DownUntil(std::size_t relay) const { return relays_[relay].Until; }
    // The earliest moment a relay comes back; the time point's minimum while one is up.
    Clock::time_point NextUp() const;
    std::uint64_t Failures(std::size_t relay) const { return relays_[relay].Failures; }

    std::size_t Size() const { return relays_.size(); }
    const std::string& Name(std::size_t relay) const { return relays_[relay].Name; }

    // The events since the last call, oldest first.
    std::vector<Event> TakeEvents();

    // The line for an event: "SMTP relay HOST:PORT is down after N failures; retrying it in
    // D" (D in seconds, to a tenth) or "SMTP relay HOST:PORT is back".
    std::string EventLine(const Event& event) const;

private:
    struct Relay {
        std::string Name;
        rabbitmq::Backoff Backoff;
        bool Down = false;
        Clock::time_point Until{};
        std::uint64_t Failures = 0;
    };

    config::RelayOrder order_;
    std::vector<Relay> relays_;
    std::size_t next_ = 0;  // round-robin: where the next turn starts looking
    std::vector<Event> events_;
};

}  // namespace email
