#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace io {

// The process's event loops: `count` io_contexts, each run by one thread of its own, so
// that a task's handlers all run on the thread of the loop it was spawned on and what one
// loop owns needs no lock.
//
// Loop 0 is the home loop, for what must stay on one thread (the broker connection, its
// channel, its settlements, the endpoint): RunHome runs it on the calling thread, the
// main thread, exactly as a lone io_context ran there before. The other loops each get a
// thread from Start. With a count of 1 the home loop is the only one and Start starts no
// thread: the process runs as it did with one io_context.
//
// Each loop is made for one thread (concurrency hint 1): posts from other threads reach
// it, handlers run on its thread alone. Every thread holds a log::LineBatch and flushes it
// after each handler, as the main loop did.
class LoopPool {
public:
    // A count of 0 counts as 1.
    explicit LoopPool(std::size_t count);
    // Stops every loop and joins their threads.
    ~LoopPool();
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    std::size_t Size() const { return loops_.size(); }
    asio::io_context& Home() { return *loops_.front(); }
    asio::io_context& At(std::size_t index) { return *loops_.at(index); }

    // The loop for the next worker, in turn: the loops after home first, home last, then
    // round again, so that home, which also carries the broker, gets no more workers than
    // any other. Any thread may ask.
    asio::any_io_executor Next();

    // Starts the threads of the loops other than home; each runs until Release or Stop.
    // Once only.
    void Start();

    // Runs the home loop on the calling thread until it has no work left or is stopped.
    void RunHome();

    // Lets the other loops end: each does once the work it has now is done.
    void Release();

    // Ends every loop at once, work or not: handlers not yet run stay unrun. Any thread.
    void Stop();

    // Waits for the threads of the other loops to end (after Release or Stop).
    void Join();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<std::optional<Guard>> guards_;  // for every loop but home, until Release
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace io
