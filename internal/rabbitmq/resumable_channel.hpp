#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "io/wake_event.hpp"
#include "rabbitmq/broker_link.hpp"
#include "rabbitmq/delivery_channel.hpp"

namespace rabbitmq {

// The workers' DeliveryChannel: deliveries from whichever broker connection is current, so
// the same workers go on across connections. When no connection will follow the lost one
// (End), the workers end with the lost one's stream.
//
// Delivery tags count per channel and start over on a new one, so a tag of a lost
// connection may name another delivery on the next. Each delivery handed out therefore
// gets a tag of this channel's own; settling it reaches the broker only while the
// connection it came from is still the current one, lost or not: until the lost one is
// dropped, a settlement goes out on its channel (which takes it when only the consumer was
// cancelled). Settling one of a dropped connection sends nothing (the broker has requeued
// it already) and fails.
//
// A retry copy goes out on the current connection's channel, which the link put in
// confirm mode. A copy whose confirmation has not come when that connection is lost fails
// (the connection's end fails every confirmation still awaited), so the worker settles
// nothing and the broker requeues the delivery: a duplicate copy at worst, never a loss.
// While the link is dropped a copy fails at once.
//
// While the link is down, or blocked by the broker, a worker that asks for a delivery
// waits; one that took a delivery while the broker was blocking holds it until unblocked.
// Every call comes from the one io thread.
class ResumableChannel final : public DeliveryChannel, public std::enable_shared_from_this<ResumableChannel> {
public:
    explicit ResumableChannel(const asio::any_io_executor& executor) : changed_(executor) {}

    asio::awaitable<std::optional<amqp::Delivery>> Next() override;
    asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) override;
    asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) override;
    asio::awaitable<base::Status> Publish(std::string_view queue, const amqp::Properties& properties,
                                          std::string_view body) override;

    // The link that is consuming from now on. Its loss (the end of its stream, whatever
    // ended it) makes Lost() true.
    void Use(std::shared_ptr<BrokerLink> link);

    // The current link, or null while down.
    const std::shared_ptr<BrokerLink>& Current() const { return link_; }

    // True once the current link's stream ended, until the next Use(); the reason is the
    // stream's (see amqp::DeliveryStream::EndReason).
    bool Lost() const { return lost_; }
    std::string LossReason() const;

    // Takes the lost link out; Current() is null after.
    std::shared_ptr<BrokerLink> Drop();

    // No link will follow the current one: once it is lost, a task gets what its stream
    // still holds, then nothing.
    void End();

    // The stop began: every waiting task wakes and gets nothing.
    void Stop();
    bool Stopping() const { return stopping_; }

    // Returns at the next change: a link used or lost, a block begun or ended, the stop.
    asio::awaitable<void> WaitForChange() { return changed_.Wait(); }

    // Deliveries handed out and not settled.
    std::size_t Unsettled() const { return unsettled_.size(); }

private:
    struct Taken {
        std::uint64_t Generation;
        std::uint64_t BrokerTag;
    };

    void wake() { changed_.WakeAll(); }
    void onBlockedChange(bool blocked, const std::string& reason);
    // The broker's tag of one of ours, when it came from the current connection.
    std::optional<std::uint64_t> settleable(std::uint64_t deliveryTag);

    io::WakeEvent changed_;
    std::shared_ptr<BrokerLink> link_;
    std::uint64_t generation_ = 0;
    bool lost_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    bool blocked_ = false;
    std::chrono::steady_clock::time_point blockedSince_;
    std::string blockedReason_;
    std::uint64_t lastTag_ = 0;
    std::map<std::uint64_t, Taken> unsettled_;
};

}  // namespace rabbitmq
