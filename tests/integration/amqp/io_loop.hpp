#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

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

    asio::io_context& Context() { return io_; }

private:
    asio::io_context io_;
};
