#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include "io/loop_pool.hpp"

namespace io {

// One T for each loop of a pool, each used only by tasks on its own loop, so that what
// lives on one loop (sockets, timers, a pool of kept connections) needs no lock. The set
// is made whole at construction and never changes after: finding a loop's T is a read
// that any thread may make. Made after the loops and destroyed before them.
//
// Made from one T alone, the set serves whatever loop asks: for code run on a lone
// io_context of its own (a test's, a tool's), where every task shares the one thread.
template <typename T>
class PerLoop {
public:
    // make(executor) builds the T of the loop that runs `executor`, for each loop in turn.
    template <typename Make>
    PerLoop(LoopPool& loops, Make make) {
        entries_.reserve(loops.Size());
        for (std::size_t i = 0; i < loops.Size(); ++i) {
            asio::any_io_executor executor = loops.At(i).get_executor();
            T value = make(executor);
            entries_.push_back(Entry{&loops.At(i), std::move(executor), std::move(value)});
        }
    }

    explicit PerLoop(T only) { entries_.push_back(Entry{nullptr, asio::any_io_executor(), std::move(only)}); }

    // The T of the loop that runs `executor` (in a task, co_await asio::this_coro::executor);
    // null for an executor of no loop of the pool.
    T* Find(const asio::any_io_executor& executor) {
        if (entries_.size() == 1 && entries_.front().Loop == nullptr) return &entries_.front().Value;
        asio::execution_context* context = &asio::query(executor, asio::execution::context);
        for (Entry& entry : entries_) {
            if (entry.Loop == context) return &entry.Value;
        }
        return nullptr;
    }

    std::size_t Size() const { return entries_.size(); }
    // The i-th loop's executor and T, for work that must visit every loop (a close at stop
    // spawns each T's close on its own loop). Made from one T alone, the executor is
    // empty: the caller's loop is the T's.
    const asio::any_io_executor& ExecutorAt(std::size_t i) const { return entries_.at(i).Executor; }
    T& At(std::size_t i) { return entries_.at(i).Value; }

private:
    struct Entry {
        asio::execution_context* Loop;
        asio::any_io_executor Executor;
        T Value;
    };

    std::vector<Entry> entries_;
};

}  // namespace io
