/*
 * Computes the moments sends may go from a token count that can fall below zero, refilled from the
 * time passed between calls.
 */
#include "email/token_bucket.hpp"

#include <algorithm>

namespace email {

TokenBucket::TokenBucket(double perSecond, Clock::time_point now)
    : rate_(perSecond), capacity_(std::max(1.0, perSecond)), tokens_(capacity_), last_(now) {}

TokenBucket::Clock::time_point TokenBucket::Take(Clock::time_point now) {
    if (now > last_) {
        tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
        last_ = now;
    }
    tokens_ -= 1;
    if (tokens_ >= 0) return std::max(now, last_);
    // The reserved turn comes when the refill has paid the debt back.
    const auto wait = std::chrono::duration<double>(-tokens_ / rate_);
    // At rate 2 with tokens_ at -1 the wait is 0.5 s; rounding up keeps a send from going early.
    return last_ + std::chrono::ceil<Clock::duration>(wait);
}

void TokenBucket::GiveBack() { tokens_ = std::min(capacity_, tokens_ + 1); }

}  // namespace email
