#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "io/loop_pool.hpp"
#include "io/per_loop.hpp"
#include "smtp/loop_stops.hpp"
#include "smtp/pool.hpp"

namespace smtp {

// Kept connections for senders whose callers run on several event loops: one
// ConnectionPool per loop of an io::LoopPool, each used only by the tasks of its own loop,
// so that a connection and its TLS session stay on the thread that opened them and no pool
// needs a lock. The same calls as a ConnectionPool's. The note is called on the loop of
// the pool that has something to say, so from several threads: it must be safe for that
// (the process log is). Made after the loops, destroyed before them.
class LoopPools {
public:
    // With `stops`, each loop's pool abandons its submissions at its loop's signal; the
    // stops must outlive the pools.
    LoopPools(io::LoopPool& loops, KeepAlive keep, TimeLimits limits, ConnectionPool::Note note,
              LoopStops* stops = nullptr);
    // One pool for every caller, all on one thread: for a sender run on a lone io_context.
    LoopPools(KeepAlive keep, TimeLimits limits, ConnectionPool::Note note, StopSignal* stop = nullptr);

    // Submits one message on a connection of the calling task's loop, as
    // ConnectionPool::Send does. Fails for a task on no loop of the pool.
    asio::awaitable<base::Status> Send(Submission submission);

    // Closes every loop's pool on its own loop, all at once, and returns once all are
    // closed: no longer than the slowest, at most a QUIT limit. The note has one line for
    // them all, with the count of every loop's, as one pool's close has.
    asio::awaitable<void> Close();

private:
    io::PerLoop<std::shared_ptr<ConnectionPool>> pools_;
    ConnectionPool::Note note_;
};

}  // namespace smtp
