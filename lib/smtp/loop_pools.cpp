#include "smtp/loop_pools.hpp"

#include <cstddef>
#include <exception>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "io/wake_event.hpp"

namespace smtp {

LoopPools::LoopPools(io::LoopPool& loops, KeepAlive keep, TimeLimits limits, ConnectionPool::Note note,
                     LoopStops* stops)
    : pools_(loops, [&](const asio::any_io_executor& loop) {
          return std::make_shared<ConnectionPool>(keep, limits, note, stops ? stops->Here(loop) : nullptr);
      }),
      note_(std::move(note)) {}

LoopPools::LoopPools(KeepAlive keep, TimeLimits limits, ConnectionPool::Note note, StopSignal* stop)
    : pools_(std::make_shared<ConnectionPool>(keep, limits, note, stop)), note_(std::move(note)) {}

asio::awaitable<base::Status> LoopPools::Send(Submission submission) {
    std::shared_ptr<ConnectionPool>* pool = pools_.Find(co_await asio::this_coro::executor);
    if (pool == nullptr) co_return base::Fail("the send runs on no event loop of the connection pools");
    co_return co_await (*pool)->Send(submission);
}

asio::awaitable<void> LoopPools::Close() {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    io::WakeEvent closed(here);
    std::size_t left = pools_.Size();
    std::size_t closedCount = 0;
    std::exception_ptr failed;
    for (std::size_t i = 0; i < pools_.Size(); ++i) {
        // Each close runs on its pool's loop; its end is handed back to this task's. The one
        // pool of a sender without loops is this task's own.
        const asio::any_io_executor& loop = pools_.ExecutorAt(i);
        asio::co_spawn(loop ? loop : here, pools_.At(i)->CloseUnnoted(),
                       asio::bind_executor(here, [&](std::exception_ptr failure, std::size_t count) {
                           if (failure && !failed) failed = failure;
                           closedCount += count;
                           --left;
                           closed.WakeAll();
                       }));
    }
    while (left != 0) co_await closed.Wait();
    if (failed) std::rethrow_exception(failed);
    if (closedCount != 0 && note_) note_(ClosedAtStopLine(closedCount));
}

}  // namespace smtp
