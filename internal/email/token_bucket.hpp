#pragma once

#include <chrono>

namespace email {

// Turns for sends at a rate of messages per second (SMTP_RATE_LIMIT). The bucket holds at
// most one second's worth of turns (and at least one, so that a rate below one a second
// still lets a message go), starts full, and refills at the rate. Each Take reserves the
// next turn, so that sends waiting together go in the order they asked, each at its own
// moment: after a full bucket's burst the turns follow one every 1/rate seconds, and no
// one-second window holds more than two seconds' worth.
//
// Pure: the caller passes the time. Not thread-safe: RateLimiter holds it under a lock.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // `perSecond` above 0.
    TokenBucket(double perSecond, Clock::time_point now);

    // Reserves a turn for a send asked for at `now`; returns the moment it may go: `now`
    // while turns are left, later otherwise.
    Clock::time_point Take(Clock::time_point now);

    // Gives a reserved turn back, for a send that will not go after all: the next Take may
    // go one turn sooner (turns already handed out keep their moments).
    void GiveBack();

    double Rate() const { return rate_; }
    double Capacity() const { return capacity_; }

private:
    double rate_;
    double capacity_;
    double tokens_;  // below zero: turns reserved ahead of the refill
    Clock::time_point last_;
};

}  // namespace email
