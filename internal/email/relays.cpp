/*
 * Keeps an up or down state per relay, driven by the times the caller passes in. Pick and AllDown
 * first run Refresh, which brings back relays whose down time has passed; MarkFailed and MarkSent
 * record how an attempt ended. A change between up and down queues an event in events_, which
 * TakeEvents empties.
 */
#include "email/relays.hpp"

#include <algorithm>

namespace email {

RelaySet::RelaySet(std::vector<std::string> names, config::RelayOrder order, rabbitmq::Backoff::Random random,
                   rabbitmq::Backoff::Schedule schedule)
    : order_(order) {
    relays_.reserve(names.size());
    for (std::string& name : names) relays_.push_back(Relay{std::move(name), rabbitmq::Backoff(random, schedule)});
}

void RelaySet::Refresh(Clock::time_point now) {
    for (std::size_t i = 0; i < relays_.size(); ++i) {
        Relay& relay = relays_[i];
        if (relay.Down && now >= relay.Until) {
            relay.Down = false;
            events_.push_back(Event{.What = Event::Kind::Back, .Relay = i});
        }
    }
}

std::optional<std::size_t> RelaySet::Pick(Clock::time_point now) {
    Refresh(now);
    const std::size_t count = relays_.size();
    const std::size_t start = order_ == config::RelayOrder::RoundRobin ? next_ : 0;
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t i = (start + step) % count;
        if (relays_[i].Down) continue;
        // The next turn starts after the relay chosen, not after the old start: with three relays,
        // next_ at 1 and relay 1 down, relay 2 is picked and next_ wraps to 0.
        if (order_ == config::RelayOrder::RoundRobin) next_ = (i + 1) % count;
        return i;
    }
    return std::nullopt;
}

void RelaySet::MarkFailed(std::size_t index, Clock::time_point now) {
    Relay& relay = relays_[index];
    ++relay.Failures;
    // A failure within the running down time joins it: the Backoff returns the same end.
    relay.Until = relay.Backoff.Failed(now);
    // For a relay already down, only the count and Until are updated, with no second event. An end
    // not after now leaves the relay up.
    if (relay.Down || now >= relay.Until) return;
    relay.Down = true;
    events_.push_back(
        Event{.What = Event::Kind::Down, .Relay = index, .Failures = relay.Failures, .DownFor = relay.Until - now});
}

void RelaySet::MarkSent(std::size_t index) {
    Relay& relay = relays_[index];
    relay.Backoff.Succeeded();
    relay.Failures = 0;
    if (!relay.Down) return;
    relay.Down = false;
    events_.push_back(Event{.What = Event::Kind::Back, .Relay = index});
}

bool RelaySet::AllDown(Clock::time_point now) {
    Refresh(now);
    return std::ranges::all_of(relays_, [](const Relay& relay) { return relay.Down; });
}

// Does not refresh: a relay whose time has passed still counts as down here, and its past Until
// can be the result.
RelaySet::Clock::time_point RelaySet::NextUp() const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const Relay& relay : relays_) {
        if (!relay.Down) return Clock::time_point::min();
        earliest = std::min(earliest, relay.Until);
    }
    return earliest;
}

std::vector<RelaySet::Event> RelaySet::TakeEvents() {
    std::vector<Event> taken;
    taken.swap(events_);
    return taken;
}

std::string RelaySet::EventLine(const Event& event) const {
    std::string line = "SMTP relay " + Name(event.Relay);
    if (event.What == Event::Kind::Back) return line + " is back";
    // Rounded to whole tenths before the split, so 1.96 s becomes 20 and prints as 2.0s.
    const auto tenths = std::chrono::round<std::chrono::duration<std::int64_t, std::deci>>(event.DownFor).count();
    line += " is down after " + std::to_string(event.Failures) + (event.Failures == 1 ? " failure" : " failures");
    return line + "; retrying it in " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

}  // namespace email
