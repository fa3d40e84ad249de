#include "rabbitmq/retry.hpp"

#include <algorithm>
#include <variant>

#include "config/config.hpp"

namespace rabbitmq {
namespace {

// What RabbitMQ adds when it dead-letters a message; each hop through a delay queue would
// add to them, and they say nothing the retry headers do not.
bool isDeadLetterRecord(std::string_view name) {
    return name == "x-death" || name.starts_with("x-first-death-") || name.starts_with("x-last-death-");
}

bool isRetryHeader(std::string_view name) {
    return name == kAttemptHeader || name == kLastErrorHeader || name == kFirstFailedHeader;
}

// The text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

amqp::Table withoutHeaders(const amqp::Properties& properties, bool (*drop)(std::string_view)) {
    amqp::Table kept;
    if (!properties.Headers) return kept;
    for (const amqp::Field& field : *properties.Headers) {
        if (!drop(field.Name) && !isDeadLetterRecord(field.Name)) kept.push_back(field);
    }
    return kept;
}

}  // namespace

RetryPolicy::RetryPolicy(std::string queue, std::int64_t limit, std::vector<std::chrono::milliseconds> delays)
    : queue_(std::move(queue)), limit_(limit), delays_(std::move(delays)), failed_(queue_ + ".failed") {}

std::vector<DelayQueue> RetryPolicy::DelayQueues() const {
    std::vector<DelayQueue> queues;
    for (std::int64_t attempt = 1; attempt < limit_; ++attempt) {
        const NextStep step = AfterFailedAttempt(attempt);
        const bool known = std::ranges::any_of(queues, [&](const DelayQueue& q) { return q.Name == step.Queue; });
        if (!known) queues.push_back(DelayQueue{step.Queue, *step.Delay});
        // Once the last delay repeats, no later attempt adds a queue.
        if (static_cast<std::size_t>(attempt) >= delays_.size()) break;
    }
    return queues;
}

NextStep RetryPolicy::AfterFailedAttempt(std::int64_t attempt) const {
    if (attempt >= limit_ || delays_.empty()) return NextStep{failed_, std::nullopt};
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(attempt, 1)) - 1,
                                                    delays_.size() - 1);
    const std::chrono::milliseconds delay = delays_[index];
    return NextStep{queue_ + ".retry." + config::FormatDuration(delay), delay};
}

std::size_t RetryPolicy::LongestQueueName() const {
    std::size_t longest = failed_.size();
    for (const DelayQueue& queue : DelayQueues()) longest = std::max(longest, queue.Name.size());
    return longest;
}

amqp::Table RetryPolicy::DelayQueueArguments(const DelayQueue& queue) const {
    // A quorum queue, whatever the vhost's default type: only a quorum queue hands its
    // expired messages on at least once (the broker keeps each until the request queue
    // has confirmed it); a classic queue's dead-lettering can lose the messages on their
    // way when the broker dies, and so could a quorum queue's default strategy.
    // At-least-once needs reject-publish: a full queue refuses the copy instead of
    // dropping its oldest message.
    return amqp::Table{
        {"x-queue-type", {std::string("quorum")}},
        {"x-message-ttl", {static_cast<std::int64_t>(queue.Delay.count())}},
        {"x-dead-letter-exchange", {std::string()}},
        {"x-dead-letter-routing-key", {queue_}},
        {"x-dead-letter-strategy", {std::string("at-least-once")}},
        {"x-overflow", {std::string("reject-publish")}},
    };
}

std::int64_t AttemptsSoFar(const amqp::Properties& properties) {
    if (!properties.Headers) return 0;
    const amqp::FieldValue* value = amqp::Find(*properties.Headers, kAttemptHeader);
    if (value == nullptr) return 0;
    return std::visit(
        [](const auto& v) -> std::int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                if constexpr (std::is_unsigned_v<T>) {
                    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1'000'000));
                } else {
                    return std::max<std::int64_t>(v, 0);
                }
            } else {
                return 0;
            }
        },
        value->Value);
}

std::optional<amqp::Timestamp> FirstFailedAt(const amqp::Properties& properties) {
    if (!properties.Headers) return std::nullopt;
    const amqp::FieldValue* value = amqp::Find(*properties.Headers, kFirstFailedHeader);
    if (value == nullptr) return std::nullopt;
    if (const auto* at = std::get_if<amqp::Timestamp>(&value->Value)) return *at;
    return std::nullopt;
}

amqp::Properties RetryCopy(const amqp::Properties& original, std::int64_t attempts, std::string_view lastError,
                           amqp::Timestamp now) {
    amqp::Properties copy = original;
    copy.DeliveryMode = 2;
    copy.Expiration.reset();
    amqp::Table headers = withoutHeaders(original, isRetryHeader);
    headers.push_back({std::string(kAttemptHeader), {attempts}});
    headers.push_back({std::string(kLastErrorHeader), {cutText(lastError, kMaxLastErrorBytes)}});
    headers.push_back({std::string(kFirstFailedHeader), {FirstFailedAt(original).value_or(now)}});
    copy.Headers = std::move(headers);
    return copy;
}

amqp::Properties ForReplay(const amqp::Properties& parked) {
    amqp::Properties replay = parked;
    amqp::Table headers = withoutHeaders(parked, isRetryHeader);
    if (headers.empty()) {
        replay.Headers.reset();
    } else {
        replay.Headers = std::move(headers);
    }
    return replay;
}

}  // namespace rabbitmq
