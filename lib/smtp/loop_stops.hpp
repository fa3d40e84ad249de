#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "io/loop_pool.hpp"
#include "io/per_loop.hpp"
#include "smtp/stop_signal.hpp"

namespace smtp {

// The stop for submissions that run on several event loops: one StopSignal per loop of an
// io::LoopPool, each registered with and triggered by its own loop's thread alone, so that
// a wake-up (which closes a socket) runs where the socket lives. Trigger may come from any
// thread: each loop's signal is triggered on its loop, at once for the caller's own.
//
// Made without loops, one signal serves every submission, all of one thread: the caller's.
class LoopStops {
public:
    LoopStops() : signals_(std::make_shared<StopSignal>()) {}
    explicit LoopStops(io::LoopPool& loops)
        : signals_(loops, [](const asio::any_io_executor&) { return std::make_shared<StopSignal>(); }) {}

    // The signal of the loop that runs `executor`; null for an executor of no loop.
    StopSignal* Here(const asio::any_io_executor& executor);

    // The stop, on every loop: each submission not past its final dot ends at once there.
    void Trigger();

private:
    io::PerLoop<std::shared_ptr<StopSignal>> signals_;
};

}  // namespace smtp
