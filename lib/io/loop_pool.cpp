#include "io/loop_pool.hpp"

#include "base/log.hpp"

namespace io {
namespace {

// A loop's thread: the lines one handler prints go out in one write once it returns.
void runLoop(asio::io_context& loop) {
    base::log::LineBatch lines;
    while (loop.run_one() != 0) lines.Flush();
}

}  // namespace

LoopPool::LoopPool(std::size_t count) {
    if (count == 0) count = 1;
    loops_.reserve(count);
    guards_.resize(count);
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

LoopPool::~LoopPool() {
    Stop();
    Join();
}

asio::any_io_executor LoopPool::Next() {
    const std::size_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
    return loops_[(turn + 1) % loops_.size()]->get_executor();
}

void LoopPool::Start() {
    if (!threads_.empty()) return;
    for (std::size_t i = 1; i < loops_.size(); ++i) guards_[i].emplace(loops_[i]->get_executor());
    for (std::size_t i = 1; i < loops_.size(); ++i) threads_.emplace_back(runLoop, std::ref(*loops_[i]));
}

void LoopPool::RunHome() { runLoop(Home()); }

void LoopPool::Release() {
    for (auto& guard : guards_) guard.reset();
}

void LoopPool::Stop() {
    for (const auto& loop : loops_) loop->stop();
}

void LoopPool::Join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace io
