#include "rabbitmq/backoff.hpp"

#include <algorithm>
#include <memory>
#include <random>

namespace rabbitmq {

Backoff::Clock::time_point Backoff::Failed(Clock::time_point now) {
    if (period_ != Clock::duration::zero() && now < end_) return end_;
    period_ = period_ == Clock::duration::zero() ? schedule_.First : std::min(2 * period_, schedule_.Cap);
    const double part = std::clamp(random_(), 0.0, 1.0) / 5;
    end_ = now + std::chrono::round<Clock::duration>(period_ * (1.0 - part));
    return end_;
}

void Backoff::Succeeded() {
    period_ = Clock::duration::zero();
    end_ = Clock::time_point();
}

Backoff::Random SystemRandom() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace rabbitmq
