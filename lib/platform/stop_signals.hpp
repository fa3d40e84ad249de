#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "base/error.hpp"

namespace asio {
class io_context;
}

// The process's stop signals, delivered through Asio. Linux and Windows differ here too,
// so stop_signals.cpp holds both implementations, like platform.cpp.
namespace base::platform {

struct StopSignalsState;

// The process's request for SIGINT and SIGTERM; on Windows, Ctrl+C and Ctrl+Break stand
// for SIGINT and closing the console, logoff and shutdown for SIGTERM. Before the request
// a signal ends the process the OS's default way; while it stands, none does. The first
// signal is kept for Wait and every later one is dropped. One per process.
class StopSignals {
public:
    // Completes on the io_context's thread with the first signal's number, at once when
    // it arrived before the call. Other work on the io_context runs meanwhile.
    asio::awaitable<int> Wait();

private:
    friend Result<StopSignals> NewStopSignals(asio::io_context& io);
    explicit StopSignals(std::shared_ptr<StopSignalsState> state) : state_(std::move(state)) {}

    // Shared with a pending Wait, so the request stands until both are gone.
    std::shared_ptr<StopSignalsState> state_;
};

// Makes the request, delivering onto `io`.
Result<StopSignals> NewStopSignals(asio::io_context& io);

#ifdef _WIN32
// The signal a console control event stands for; 0 for the events left to Windows.
int SignalOfConsoleEvent(unsigned long event);
#endif

}  // namespace base::platform
