#include "platform/stop_signals.hpp"

#include <asio/io_context.hpp>
#include <csignal>

#include "io/wake_event.hpp"

#ifdef _WIN32
#include <asio/post.hpp>
#include <mutex>
#include <system_error>
// asio brings in winsock2.h, which must come before windows.h.
#include <windows.h>
#else
#include <asio/signal_set.hpp>
#endif

namespace base::platform {

// The one-slot queue of stop signals. Touched only on the io_context's thread: the OS's
// delivery hands each signal over to that thread first.
struct StopSignalsState {
    explicit StopSignalsState(asio::io_context& io);
    ~StopSignalsState();

    // Keeps the first signal and wakes Wait; drops every later one.
    void Put(int signal) {
        if (first != 0) return;
        first = signal;
        wakeup.WakeAll();
    }

    int first = 0;
    io::WakeEvent wakeup;  // Put wakes Wait
#ifndef _WIN32
    asio::signal_set signals;
#endif
};

namespace {

asio::awaitable<int> firstSignal(std::shared_ptr<StopSignalsState> state) {
    while (state->first == 0) co_await state->wakeup.Wait();
    co_return state->first;
}

}  // namespace

asio::awaitable<int> StopSignals::Wait() { return firstSignal(state_); }

#ifdef _WIN32

namespace {

// Console control handlers run on a thread of their own that Windows starts per event,
// so they reach the request through this pair.
std::mutex consoleLock;
std::weak_ptr<StopSignalsState> consoleRequest;

// False when no request stands, so that Windows applies its default handling.
bool handOver(int signal) {
    std::lock_guard guard(consoleLock);
    const std::shared_ptr<StopSignalsState> state = consoleRequest.lock();
    if (!state) return false;
    asio::post(state->wakeup.Executor(), [state, signal] { state->Put(signal); });
    return true;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    const int signal = SignalOfConsoleEvent(event);
    if (signal == 0 || !handOver(signal)) return FALSE;
    if (signal == SIGINT) return TRUE;
    // Windows ends the process as soon as the handler of a close, logoff or shutdown
    // returns, so it never does: the graceful stop runs meanwhile and the process ends when
    // main returns (or when Windows' own time limit for the event runs out).
    for (;;) Sleep(INFINITE);
}

}  // namespace

int SignalOfConsoleEvent(unsigned long event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return SIGTERM;
    default:
        return 0;
    }
}

StopSignalsState::StopSignalsState(asio::io_context& io) : wakeup(io.get_executor()) {}

StopSignalsState::~StopSignalsState() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard guard(consoleLock);
    consoleRequest.reset();
}

Result<StopSignals> NewStopSignals(asio::io_context& io) {
    auto state = std::make_shared<StopSignalsState>(io);
    {
        std::lock_guard guard(consoleLock);
        consoleRequest = state;
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        return Fail(Wrap("ask for console control events", Error(std::system_category().message(GetLastError()))));
    }
    return StopSignals(std::move(state));
}

#else

namespace {

// Re-arms after every signal, so each one is taken out of the set as it comes and the
// order of arrival decides which is first.
void listen(const std::shared_ptr<StopSignalsState>& state) {
    state->signals.async_wait([weak = std::weak_ptr(state)](const asio::error_code& error, int signal) {
        const std::shared_ptr<StopSignalsState> alive = weak.lock();
        if (error || !alive) return;
        alive->Put(signal);
        listen(alive);
    });
}

}  // namespace

StopSignalsState::StopSignalsState(asio::io_context& io)
    : wakeup(io.get_executor()), signals(io) {}

// The signal set restores the default dispositions as it goes.
StopSignalsState::~StopSignalsState() = default;

Result<StopSignals> NewStopSignals(asio::io_context& io) {
    auto state = std::make_shared<StopSignalsState>(io);
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        asio::error_code error;
        state->signals.add(signal, error);
        if (error) return Fail(Wrap(std::string("ask for ") + name, Error(error.message())));
    }
    listen(state);
    return StopSignals(std::move(state));
}

#endif

}  // namespace base::platform
