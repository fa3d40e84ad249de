#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace rabbitmq {

// The count of worker tasks still running, with a wait for the moment it reaches zero.
// Workers are coroutines on the one io thread, so a plain counter suffices: every call
// must come from that thread.
class LiveWorkers {
public:
    explicit LiveWorkers(asio::any_io_executor executor) : zero_(std::move(executor)) {}

    void Add() { ++count_; }

    // Ends one worker; the last one wakes every task waiting in Wait().
    void Done() {
        if (count_ > 0 && --count_ == 0) zero_.cancel();
    }

    std::int64_t Count() const { return count_; }

    // Returns once the count is zero; at once when it already is.
    asio::awaitable<void> Wait() {
        while (count_ > 0) {
            zero_.expires_at(asio::steady_timer::time_point::max());
            std::error_code cancelled;
            co_await zero_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        }
    }

private:
    std::int64_t count_ = 0;
    asio::steady_timer zero_;  // never expires; cancelled when the count reaches zero
};

}  // namespace rabbitmq
