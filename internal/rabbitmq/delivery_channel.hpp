#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "amqp/channel.hpp"
#include "amqp/delivery.hpp"
#include "amqp/delivery_stream.hpp"
#include "base/error.hpp"

namespace rabbitmq {

// All a worker needs of the broker: the next delivery, and the two ways to settle one.
// Each settles that one delivery (multiple false) and completes once the method is
// written; the broker sends no answer.
class DeliveryChannel {
public:
    virtual ~DeliveryChannel() = default;

    // The next delivery; nullopt once the stream has ended or was released.
    virtual asio::awaitable<std::optional<amqp::Delivery>> Next() = 0;
    virtual asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) = 0;
    virtual asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) = 0;
};

// The consumer's: deliveries from its stream, settled on its channel.
class AmqpDeliveryChannel final : public DeliveryChannel {
public:
    AmqpDeliveryChannel(std::shared_ptr<amqp::Channel> channel, std::shared_ptr<amqp::DeliveryStream> msgs)
        : channel_(std::move(channel)), msgs_(std::move(msgs)) {}

    asio::awaitable<std::optional<amqp::Delivery>> Next() override { return msgs_->Next(); }
    asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) override { return channel_->Ack(deliveryTag, false); }
    asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) override {
        return channel_->Nack(deliveryTag, false, requeue);
    }

private:
    std::shared_ptr<amqp::Channel> channel_;
    std::shared_ptr<amqp::DeliveryStream> msgs_;
};

}  // namespace rabbitmq
