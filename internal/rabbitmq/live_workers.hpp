#pragma once

#include <cstdint>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "io/wake_event.hpp"

namespace rabbitmq {

// The count of worker tasks still running, with a wait for the moment it reaches zero.
// Workers are coroutines on the one io thread, so a plain counter suffices: every call
// must come from that thread.
class LiveWorkers {
public:
    explicit LiveWorkers(const asio::any_io_executor& executor) : zero_(executor) {}

    void Add() { ++count_; }

    // Ends one worker; the last one wakes every task waiting in Wait().
    void Done() {
        if (count_ > 0 && --count_ == 0) zero_.WakeAll();
    }

    std::int64_t Count() const { return count_; }

    // Returns once the count is zero; at once when it already is.
    asio::awaitable<void> Wait() {
        while (count_ > 0) co_await zero_.Wait();
    }

private:
    std::int64_t count_ = 0;
    io::WakeEvent zero_;  // woken when the count reaches zero
};

}  // namespace rabbitmq
