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
// still served in the next. Each step runs until its task finishes, however long that
// takes on this machine; a step that hangs is caught by the test runner's time-out.
class IoLoop {
public:
    template <class T>
    std::optional<T> Run(asio::awaitable<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(io_, std::move(task), [result](std::exception_ptr failure, T value) {
            if (failure) std::rethrow_exception(failure);
            *result = std::move(value);
        });
        // The connection's own tasks keep the loop busy, so it runs handler by handler
        // until the step's result is in; it can run out only if nothing is left to wait for.
        io_.restart();
        while (!result->has_value() && io_.run_one() != 0) {
        }
        EXPECT_TRUE(result->has_value()) << "the task was left with nothing to wait for";
        return std::move(*result);
    }

    // Runs a blocking call (rabbitmqctl, say) on another thread while this loop keeps
    // serving its connections, so their heartbeats do not stop meanwhile.
    template <class F>
    auto WhileServing(F call) -> decltype(call()) {
        auto pending = std::async(std::launch::async, std::move(call));
        Run(waitFor(pending));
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
