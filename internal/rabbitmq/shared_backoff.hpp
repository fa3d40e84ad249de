#pragma once

#include <mutex>
#include <utility>

#include "rabbitmq/backoff.hpp"

namespace rabbitmq {

// The SMTP server's one Backoff, for workers on several event loops: each call holds a
// lock for the few instructions of the schedule's step, so that failures seen at once on
// two loops join one period as they do on one loop. Nothing waits under the lock.
class SharedBackoff {
public:
    using Clock = Backoff::Clock;

    // What Failed gives: the end of the period the failure belongs to, and the period's
    // length as it stands after it (for the email_smtp_backoff_seconds gauge), read together.
    struct Hold {
        Clock::time_point Until;
        Clock::duration Period;
    };

    explicit SharedBackoff(Backoff backoff) : backoff_(std::move(backoff)) {}

    Hold Failed(Clock::time_point now) {
        std::lock_guard guard(lock_);
        const Clock::time_point until = backoff_.Failed(now);
        return Hold{until, backoff_.Period()};
    }

    void Succeeded() {
        std::lock_guard guard(lock_);
        backoff_.Succeeded();
    }

    Clock::duration Period() const {
        std::lock_guard guard(lock_);
        return backoff_.Period();
    }

private:
    mutable std::mutex lock_;
    Backoff backoff_;
};

}  // namespace rabbitmq
