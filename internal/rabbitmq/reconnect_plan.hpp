#pragma once

#include <cstddef>

#include "rabbitmq/backoff.hpp"

namespace rabbitmq {

// Which broker address the consumer tries next, and when. The addresses are tried in
// turn, one per try: a failed try moves on to the next address after the backoff's
// period; a connection that was lost moves on to the next address at once, since the node
// just lost is the one least likely to answer. A connection that came up ends the backoff.
//
// Pure, like Backoff: the caller supplies the time. One address is tried again and again.
class ReconnectPlan {
public:
    using Clock = Backoff::Clock;

    struct Try {
        std::size_t Address = 0;  // an index into the addresses
        Clock::time_point At;     // not before this moment

        friend bool operator==(const Try&, const Try&) = default;
    };

    // `addresses` must be at least 1.
    ReconnectPlan(std::size_t addresses, Backoff backoff) : count_(addresses), backoff_(std::move(backoff)) {}

    // The first try at start: the first address, at once.
    Try First(Clock::time_point now) {
        current_ = 0;
        return {current_, now};
    }

    // The try at `Address` failed at `now`.
    Try Failed(Clock::time_point now) {
        const Clock::time_point at = backoff_.Failed(now);
        current_ = (current_ + 1) % count_;
        return {current_, at};
    }

    // The try succeeded: the consumer is connected to Current().
    void Connected() { backoff_.Succeeded(); }

    // The connection to Current() was lost at `now`.
    Try Lost(Clock::time_point now) {
        current_ = (current_ + 1) % count_;
        return {current_, now};
    }

    std::size_t Current() const { return current_; }

private:
    std::size_t count_;
    Backoff backoff_;
    std::size_t current_ = 0;
};

}  // namespace rabbitmq
