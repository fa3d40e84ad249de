#include "rabbitmq/cross_thread_channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace rabbitmq {
namespace {

bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

template <typename T, typename Call>
asio::awaitable<T> CrossThreadChannel::onHome(Call call) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    if (sameLoop(here, homeExecutor_)) co_return co_await call();
    // co_spawn posts the call to home and, once it is done, hands its result (or its
    // exception) to this task through this task's executor: back on the caller's loop.
    co_return co_await asio::co_spawn(homeExecutor_, std::move(call), asio::use_awaitable);
}

asio::awaitable<std::optional<amqp::Delivery>> CrossThreadChannel::Next() {
    return onHome<std::optional<amqp::Delivery>>([home = home_] { return home->Next(); });
}

asio::awaitable<base::Status> CrossThreadChannel::Ack(std::uint64_t deliveryTag) {
    return onHome<base::Status>([home = home_, deliveryTag] { return home->Ack(deliveryTag); });
}

asio::awaitable<base::Status> CrossThreadChannel::Nack(std::uint64_t deliveryTag, bool requeue) {
    return onHome<base::Status>([home = home_, deliveryTag, requeue] { return home->Nack(deliveryTag, requeue); });
}

asio::awaitable<base::Status> CrossThreadChannel::Publish(std::string_view queue, const amqp::Properties& properties,
                                                          std::string_view body) {
    return onHome<base::Status>([home = home_, queue, &properties, body] {
        return home->Publish(queue, properties, body);
    });
}

}  // namespace rabbitmq
