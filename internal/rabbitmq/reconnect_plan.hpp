#pragma once

#include <cstddef>
#include <optional>

#include "rabbitmq/backoff.hpp"

namespace rabbitmq {

// Which broker address the consumer tries next, and when, or that it tries no more. The
// consumer has one road to the broker; the plan alone says where it ends.
//
// A plan that retries (Retrying, RABBITMQ_RECONNECT on) tries the addresses in turn, one
// per try: a failed try moves on to the next address after the backoff's period; a
// connection that was lost moves on to the next address at once, since the node just lost
// is the one least likely to answer. A connection that came up ends the backoff. Before
// the first connection a refusal for good (Cause::ForGood) ends the plan; after it every
// failure is tried again. One address is tried again and again.
//
// A plan that never retries (Once) tries each address once, in turn, at once, at start
// only: a lost connection ends it.
//
// Pure, like Backoff: the caller supplies the time.
class ReconnectPlan {
public:
    using Clock = Backoff::Clock;

    struct Try {
        std::size_t Address = 0;  // an index into the addresses
        Clock::time_point At;     // not before this moment

        friend bool operator==(const Try&, const Try&) = default;
    };

    // What kind of failure a try met.
    enum class Cause {
        Passing,  // may mend with time: refused, unreachable, timed out, lost
        ForGood,  // the broker's own refusal (403, 406): no retry mends it at start
    };

    // The plan that retries with `backoff`. `addresses` must be at least 1.
    ReconnectPlan(std::size_t addresses, Backoff backoff) : count_(addresses), backoff_(std::move(backoff)) {}

    // The plan that never retries. `addresses` must be at least 1.
    static ReconnectPlan Once(std::size_t addresses) { return ReconnectPlan(addresses); }

    // True for the plan that retries: a loss is followed by another try.
    bool Retries() const { return backoff_.has_value(); }

    // The first try at start: the first address, at once.
    Try First(Clock::time_point now) {
        current_ = 0;
        return {current_, now};
    }

    // The try at Current() failed at `now`: the next one, or none.
    std::optional<Try> Failed(Clock::time_point now, Cause cause = Cause::Passing) {
        if (!backoff_) {
            if (connected_ || current_ + 1 >= count_) return std::nullopt;
            return Try{++current_, now};
        }
        if (cause == Cause::ForGood && !connected_) return std::nullopt;
        const Clock::time_point at = backoff_->Failed(now);
        current_ = (current_ + 1) % count_;
        return Try{current_, at};
    }

    // The try succeeded: the consumer is connected to Current().
    void Connected() {
        connected_ = true;
        if (backoff_) backoff_->Succeeded();
    }

    // The connection to Current() was lost at `now`: the next try, or none.
    std::optional<Try> Lost(Clock::time_point now) {
        if (!backoff_) return std::nullopt;
        current_ = (current_ + 1) % count_;
        return Try{current_, now};
    }

    std::size_t Current() const { return current_; }

private:
    explicit ReconnectPlan(std::size_t addresses) : count_(addresses) {}

    std::size_t count_;
    std::optional<Backoff> backoff_;  // none: the plan never retries
    std::size_t current_ = 0;
    bool connected_ = false;  // once the first try succeeded
};

}  // namespace rabbitmq
