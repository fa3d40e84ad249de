#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rabbitmq/delivery_channel.hpp"

namespace rabbitmq {

// The DeliveryChannel of a worker whose loop is not the broker's. The channel it wraps,
// like the AMQP client under it, lives on the home loop and is touched from that loop's
// thread alone; each call here runs there, and its result comes back to the caller's own
// loop, where the worker goes on. The hand-offs are posts to the two loops, not locks.
//
// A worker on the home loop itself calls straight through, so with one loop nothing
// changes. Whatever a call gives (a delivery, nothing at the stream's end or at the stop,
// a failed settlement) reaches the worker as the home channel gave it; the texts a call
// borrows (Publish's queue, properties and body) stay the caller's, which waits meanwhile.
//
// A call under way keeps the wrapped channel alive and keeps the caller's loop running
// until its result is back.
class CrossThreadChannel final : public DeliveryChannel {
public:
    CrossThreadChannel(std::shared_ptr<DeliveryChannel> home, asio::any_io_executor homeExecutor)
        : home_(std::move(home)), homeExecutor_(std::move(homeExecutor)) {}

    asio::awaitable<std::optional<amqp::Delivery>> Next() override;
    asio::awaitable<base::Status> Ack(std::uint64_t deliveryTag) override;
    asio::awaitable<base::Status> Nack(std::uint64_t deliveryTag, bool requeue) override;
    asio::awaitable<base::Status> Publish(std::string_view queue, const amqp::Properties& properties,
                                          std::string_view body) override;

private:
    // Runs call() on the home loop and returns its result on the caller's.
    template <typename T, typename Call>
    asio::awaitable<T> onHome(Call call);

    std::shared_ptr<DeliveryChannel> home_;
    asio::any_io_executor homeExecutor_;
};

}  // namespace rabbitmq
