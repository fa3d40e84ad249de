#include "rabbitmq/resumable_channel.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/quote.hpp"

namespace rabbitmq {
namespace {

base::Error staleDelivery() { return base::Error("the delivery came on a connection that is gone"); }
base::Error lostConnection() { return base::Error("the connection to the broker is lost"); }

std::string seconds(std::chrono::steady_clock::duration span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(span).count());
    return text;
}

}  // namespace

asio::awaitable<std::optional<amqp::Delivery>> ResumableChannel::Next() {
    while (!stopping_) {
        // Once ended, what the last link's stream still holds is handed out, then nothing.
        if (!ended_ && (!link_ || lost_ || blocked_)) {
            co_await WaitForChange();
            continue;
        }
        if (!link_) break;
        const std::shared_ptr<BrokerLink> link = link_;
        const std::uint64_t generation = generation_;
        std::optional<amqp::Delivery> delivery = co_await link->Deliveries->Next();
        if (!delivery) {
            if (ended_) break;
            continue;  // the stream ended: its finish handler marked the loss
        }
        // Taken while the broker blocks us: held until it lets go (or the stop, or the loss).
        while (blocked_ && !stopping_ && generation == generation_ && !lost_) co_await WaitForChange();
        unsettled_[++lastTag_] = Taken{generation, delivery->DeliveryTag};
        delivery->DeliveryTag = lastTag_;
        co_return delivery;
    }
    co_return std::nullopt;
}

std::optional<std::uint64_t> ResumableChannel::settleable(std::uint64_t deliveryTag) {
    const auto found = unsettled_.find(deliveryTag);
    if (found == unsettled_.end()) return std::nullopt;
    const Taken taken = found->second;
    unsettled_.erase(found);
    // A lost link not yet dropped still takes the settlement on the channel the delivery
    // came on: a cancelled consumer leaves that channel open, a dead one fails it.
    if (!link_ || taken.Generation != generation_) return std::nullopt;
    return taken.BrokerTag;
}

asio::awaitable<base::Status> ResumableChannel::Ack(std::uint64_t deliveryTag) {
    const auto tag = settleable(deliveryTag);
    if (!tag) co_return base::Fail(staleDelivery());
    co_return co_await link_->Channel->Ack(*tag, false);
}

asio::awaitable<base::Status> ResumableChannel::Nack(std::uint64_t deliveryTag, bool requeue) {
    const auto tag = settleable(deliveryTag);
    if (!tag) co_return base::Fail(staleDelivery());
    co_return co_await link_->Channel->Nack(*tag, false, requeue);
}

asio::awaitable<base::Status> ResumableChannel::Publish(std::string_view queue, const amqp::Properties& properties,
                                                        std::string_view body) {
    if (!link_) co_return base::Fail(lostConnection());
    // Held until the confirmation: a loss meanwhile may drop the link from this channel.
    // A lost link not yet dropped answers for itself: an open channel confirms, a dead one fails.
    const std::shared_ptr<BrokerLink> link = link_;
    co_return co_await link->Channel->Publish("", queue, properties, body, amqp::PublishOptions{.Mandatory = true});
}

void ResumableChannel::Use(std::shared_ptr<BrokerLink> link) {
    link_ = std::move(link);
    ++generation_;
    lost_ = false;
    // A block belongs to its connection: a new one starts unblocked.
    if (blocked_) onBlockedChange(false, {});
    const std::weak_ptr<ResumableChannel> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    link_->Deliveries->OnFinish([weak, generation] {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->lost_ = true;
        self->wake();
    });
    // Gone before anyone watched: lost all the same.
    if (link_->Deliveries->Finishing()) lost_ = true;
    link_->Conn->OnBlockedChange([weak, generation](bool blocked, const std::string& reason) {
        const auto self = weak.lock();
        if (self && self->generation_ == generation) self->onBlockedChange(blocked, reason);
    });
    wake();
}

void ResumableChannel::onBlockedChange(bool blocked, const std::string& reason) {
    if (blocked == blocked_) return;
    blocked_ = blocked;
    if (blocked) {
        blockedSince_ = std::chrono::steady_clock::now();
        blockedReason_ = reason;
    } else {
        base::log::Print("RabbitMQ connection was blocked for " +
                         seconds(std::chrono::steady_clock::now() - blockedSince_) + " s: " +
                         base::EscapeControls(blockedReason_));
    }
    wake();
}

std::string ResumableChannel::LossReason() const {
    if (!link_ || !link_->Deliveries) return "connection lost";
    const std::string& reason = link_->Deliveries->EndReason();
    return reason.empty() ? "connection lost" : reason;
}

std::shared_ptr<BrokerLink> ResumableChannel::Drop() {
    lost_ = false;
    return std::exchange(link_, nullptr);
}

void ResumableChannel::End() {
    ended_ = true;
    wake();
}

void ResumableChannel::Stop() {
    stopping_ = true;
    if (link_ && link_->Deliveries) link_->Deliveries->Release();
    wake();
}

}  // namespace rabbitmq
