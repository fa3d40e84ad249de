#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/delivery.hpp"
#include "amqp/table.hpp"

namespace rabbitmq {

// The headers a copy of a failed request carries.
inline constexpr std::string_view kAttemptHeader = "x-attempt";          // attempts made so far
inline constexpr std::string_view kLastErrorHeader = "x-last-error";     // why the last one failed
inline constexpr std::string_view kFirstFailedHeader = "x-first-failed-at";  // when the first one failed

// Longer error texts are cut (on a character boundary) in x-last-error: a multi-line
// SMTP reply is no use whole in a header.
inline constexpr std::size_t kMaxLastErrorBytes = 1000;

// A queue that holds failed requests for one delay, then dead-letters them back to the
// request queue through the default exchange.
struct DelayQueue {
    std::string Name;  // "<queue>.retry.<delay>"
    std::chrono::milliseconds Delay;

    friend bool operator==(const DelayQueue&, const DelayQueue&) = default;
};

// Where a copy goes after a failed attempt: a delay queue, or the failed queue for good.
struct NextStep {
    std::string Queue;
    std::optional<std::chrono::milliseconds> Delay;  // nothing: parked in the failed queue

    friend bool operator==(const NextStep&, const NextStep&) = default;
};

// Bounded retries of one request queue. Attempt n (counted from 1) that fails is followed,
// while n < limit, by a wait of delays[n - 1] (the last delay repeats), and after attempt
// `limit` by the failed queue. Pure: it names queues, it opens nothing.
class RetryPolicy {
public:
    RetryPolicy(std::string queue, std::int64_t limit, std::vector<std::chrono::milliseconds> delays);

    std::int64_t Limit() const { return limit_; }
    const std::string& FailedQueue() const { return failed_; }

    // The queues the attempts can use, in the order attempts first use them, each delay
    // once: with limit 1 none, with limit 3 and "1s,2s" the queues of 1s and 2s.
    std::vector<DelayQueue> DelayQueues() const;

    // The step after failed attempt `attempt` (from 1; a larger count than the limit, as a
    // lowered limit leaves, parks too).
    NextStep AfterFailedAttempt(std::int64_t attempt) const;

    // The longest queue name the policy makes, to check against the protocol's 255 bytes.
    std::size_t LongestQueueName() const;

    // queue.declare arguments of a delay queue.
    amqp::Table DelayQueueArguments(const DelayQueue& queue) const;

private:
    std::string queue_;
    std::int64_t limit_;
    std::vector<std::chrono::milliseconds> delays_;
    std::string failed_;
};

// The attempts a delivery has behind it: its x-attempt header (of any integer type), or 0
// for a request that has not failed yet (or whose header is not a count).
std::int64_t AttemptsSoFar(const amqp::Properties& properties);

// When a request first failed: its x-first-failed-at header, if it is a timestamp.
std::optional<amqp::Timestamp> FirstFailedAt(const amqp::Properties& properties);

// The properties of the copy of a request that failed `attempts` times, the last time with
// `lastError`: the original's, persistent, without an expiration (a parked request must not
// vanish) and without the broker's dead-letter records, with the three retry headers set.
// x-first-failed-at keeps the original's value, or is `now`.
amqp::Properties RetryCopy(const amqp::Properties& original, std::int64_t attempts, std::string_view lastError,
                           amqp::Timestamp now);

// The properties a parked request goes back to the request queue with: those of the copy,
// without the retry headers, so that it starts again with attempt 1.
amqp::Properties ForReplay(const amqp::Properties& parked);

}  // namespace rabbitmq
