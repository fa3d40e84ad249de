#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

// One io_context kept across the steps of a test, so a connection opened in one step is
// still served in the next. Each step runs until its task finishes, or fails the test
// when it has not finished within `limit` (a bound against hangs, not a measurement).
class IoLoop {
public:
    template <class T>
    std::optional<T> Run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Shared, so a task that overran its step cannot write into a finished frame.
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(io_, std::move(task), [this, result](std::exception_ptr failure, T value) {
            if (failure) std::rethrow_exception(failure);
            *result = std::move(value);
            io_.stop();
        });
        io_.restart();
        io_.run_for(limit);
        EXPECT_TRUE(result->has_value()) << "the task did not finish within " << limit.count() << " s";
        return std::move(*result);
    }

    // Runs a blocking call (rabbitmqctl, say) on another thread while this loop keeps
    // serving its connections, so their heartbeats do not stop meanwhile.
    template <class F>
    auto WhileServing(F call, std::chrono::seconds limit = std::chrono::seconds(60)) -> decltype(call()) {
        auto pending = std::async(std::launch::async, std::move(call));
        Run(waitFor(pending), limit);
        return pending.get();
    }

    asio::io_context& Context() { return io_; }

private:
    template <class T>
    static asio::awaitable<bool> waitFor(std::future<T>& pending) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            poll.expires_after(std::chrono::milliseconds(20));
            co_await poll.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    asio::io_context io_;
};
