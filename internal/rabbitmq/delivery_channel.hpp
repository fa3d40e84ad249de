#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "amqp/channel.hpp"
#include "amqp/delivery.hpp"
#include "amqp/delivery_stream.hpp"
#include "base/error.hpp"

namespace rabbitmq {

// All a worker needs of the broker: the next delivery, the two ways to settle one, and,
// with retries on, a way to put a copy of a request into another queue. Ack and Nack
// settle that one delivery (multiple false) and complete once the method is written; the
// broker sends no answer.
class DeliveryChannel {
public:
    virtual ~DeliveryChannel() = default;

    // The next delivery; nullopt once the stream has ended or was released.
    virtual asio::awaitable<std::optional<amqp::Delivery>> Next() = 0;
    virtual asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) = 0;
    virtual asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) = 0;
    // Publishes a persistent message to `queue` through the default exchange; completes
    // once the broker confirmed that the queue has it, and fails otherwise (refused,
    // unroutable, the channel lost before the confirmation).
    virtual asio::awaitable<base::Status> Publish(std::string_view queue, const amqp::Properties& properties,
                                                  std::string_view body) = 0;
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
    // The channel is in confirm mode (NewConsumer selects it when retries are on);
    // mandatory makes a queue that is gone fail the publish instead of dropping the copy.
    asio::awaitable<base::Status> Publish(std::string_view queue, const amqp::Properties& properties,
                                          std::string_view body) override {
        return channel_->Publish("", queue, properties, body, amqp::PublishOptions{.Mandatory = true});
    }

private:
    std::shared_ptr<amqp::Channel> channel_;
    std::shared_ptr<amqp::DeliveryStream> msgs_;
};

}  // namespace rabbitmq
