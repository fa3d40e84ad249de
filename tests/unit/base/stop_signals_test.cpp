#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

class StopSignalsTest : public testing::Test {
protected:
    void SetUp() override {
        auto made = base::platform::NewStopSignals(io_);
        ASSERT_TRUE(made.has_value()) << made.error().Message();
        signals_.emplace(std::move(*made));
    }

    // Runs one Wait to completion; empty when it has not completed within the bound. The
    // request itself keeps the io_context busy, so completion stops it.
    std::optional<int> waitOnce() {
        std::optional<int> received;
        asio::co_spawn(io_, signals_->Wait(), [&](std::exception_ptr, int signal) {
            received = signal;
            io_.stop();
        });
        io_.restart();
        io_.run_for(std::chrono::seconds(5));
        return received;
    }

    asio::io_context io_;
    std::optional<base::platform::StopSignals> signals_;
};

#ifdef _WIN32
// Wine raises CTRL_C_EVENT for SIGINT, which scripts/windows.sh sends to the service;
// the other events cannot be raised from a test, so their mapping is checked here.
TEST(ConsoleEventTest, EventsStandForTheStopSignals) {
    const struct {
        DWORD event;
        int signal;
    } cases[] = {
        {CTRL_C_EVENT, SIGINT},
        {CTRL_BREAK_EVENT, SIGINT},
        {CTRL_CLOSE_EVENT, SIGTERM},
        {CTRL_LOGOFF_EVENT, SIGTERM},
        {CTRL_SHUTDOWN_EVENT, SIGTERM},
        {7, 0},  // not a console event: Windows' own handling
    };
    for (const auto& c : cases) EXPECT_EQ(base::platform::SignalOfConsoleEvent(c.event), c.signal) << c.event;
}
#else
TEST_F(StopSignalsTest, SignalThatCameBeforeWaitIsKept) {
    std::raise(SIGTERM);
    EXPECT_EQ(waitOnce(), SIGTERM);
}

TEST_F(StopSignalsTest, WaitWakesWhileOtherWorkRuns) {
    // The signal is raised by other work on the same thread once Wait is pending, which
    // only happens if waiting leaves the thread free.
    asio::post(io_, [] { std::raise(SIGINT); });
    EXPECT_EQ(waitOnce(), SIGINT);
}

TEST_F(StopSignalsTest, FirstOfSeveralWinsAndLaterOnesAreDropped) {
    std::raise(SIGTERM);
    std::raise(SIGINT);
    EXPECT_EQ(waitOnce(), SIGTERM);

    // Still caught after the first: the process survives them, and they replace nothing.
    std::raise(SIGINT);
    std::raise(SIGTERM);
    EXPECT_EQ(waitOnce(), SIGTERM);
}
#endif

}  // namespace
