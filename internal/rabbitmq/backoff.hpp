#pragma once

#include <chrono>
#include <functional>

namespace rabbitmq {

// How long to wait after a peer failed before trying it again, so that an outage costs a
// few attempts rather than a flood of them. The workers share one for the SMTP server
// (there is one server, so the whole process shares one Backoff); the consumer has one
// for its tries at the broker (kReconnectSchedule).
//
// The first failure after a success opens a period of `First`; the first failure after a
// period has ended opens one twice as long, up to `Cap`; failures within a running period
// (attempts that were under way together) join it and change nothing. A success ends the
// backoff: the next failure starts over at `First`. Each period is shortened by a random
// part of up to a fifth of its length, so that services on the same peer drift apart
// instead of returning in step; a period therefore never exceeds `Cap`.
//
// Pure: the caller supplies the time and the random source, so the schedule is exact in
// tests. Not thread-safe; the service's tasks share one thread.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;
    using Random = std::function<double()>;  // uniform in [0, 1]

    struct Schedule {
        Clock::duration First = std::chrono::seconds(1);
        Clock::duration Cap = std::chrono::seconds(30);
    };

    explicit Backoff(Random random) : Backoff(std::move(random), Schedule{}) {}
    Backoff(Random random, Schedule schedule) : random_(std::move(random)), schedule_(schedule) {}

    // A failure of the server's seen at `now`. Returns the end of the period it belongs
    // to: the moment until which the failed request is held back.
    Clock::time_point Failed(Clock::time_point now);

    // The server took a message.
    void Succeeded();

    // The length of the current period before its random part; zero after a success.
    Clock::duration Period() const { return period_; }

private:
    Random random_;
    Schedule schedule_;
    Clock::duration period_{};
    Clock::time_point end_{};
};

// The broker's: 0.5 s doubling up to 30 s.
inline constexpr Backoff::Schedule kReconnectSchedule{.First = std::chrono::milliseconds(500),
                                                      .Cap = std::chrono::seconds(30)};

// A random source for the service: uniform in [0, 1], seeded from the system.
Backoff::Random SystemRandom();

}  // namespace rabbitmq
