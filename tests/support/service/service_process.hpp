#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace e2e {

// The service binary running as a user runs it: its own process, an environment built by
// the test (nothing inherited), standard output and standard error read through one pipe.
// Every line it writes is kept; a line that is not in the log's format (one that does not
// begin with the date and time, or holds a control character) is kept too and shows up in
// BadLines().
class ServiceProcess {
public:
    struct Options {
        std::vector<std::string> environment;  // NAME=value entries, the whole environment
        std::vector<std::string> arguments;    // after argv[0]
        std::string argv0;                     // empty: the binary's path
    };

    // Spawns the binary with SIGINT and SIGTERM at their default handling.
    static base::Result<std::unique_ptr<ServiceProcess>> Spawn(const std::string& binary, Options options);

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Kills the process if it still runs, and reaps it.
    ~ServiceProcess();

    pid_t Pid() const { return pid_; }
    void Signal(int signalNumber) const;

    // Waits until a message (the line without its date and time) contains `text`, counting
    // only messages from index `from` on. Returns the index of that message.
    std::optional<std::size_t> WaitForMessage(std::string_view text, std::chrono::milliseconds timeout,
                                              std::size_t from = 0);
    // Waits until at least `count` messages contain `text`.
    bool WaitForCount(std::string_view text, std::size_t count, std::chrono::milliseconds timeout);

    // Waits until the process has handlers installed for all of `signals` (from the
    // kernel's record of the process): the only outside sign that it asked for them.
    bool WaitUntilCatching(std::initializer_list<int> signals, std::chrono::milliseconds timeout) const;

    // The messages seen so far, in order, without date and time.
    std::vector<std::string> Messages() const;
    // When each of them was read from the pipe: finer than the log's own seconds, but late
    // by however long the reader waited for the processor.
    std::vector<std::chrono::steady_clock::time_point> ArrivalTimes() const;
    // The time each of them was logged at, from the line's own date and time, in seconds.
    std::vector<std::int64_t> LogSeconds() const;
    // Lines that do not have the form "YYYY/MM/DD HH:MM:SS message", or that hold a control
    // character (below U+0020, or DEL), which no line of the service may write raw.
    std::vector<std::string> BadLines() const;
    std::size_t CountMessages(std::string_view text) const;

    // Waits for the process to end; the raw wait status, or nothing on timeout. Once it
    // returns a status, the output has been read to its end.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

private:
    ServiceProcess(pid_t pid, int outputFd);
    void readOutput(int outputFd);
    void keepLine(std::string line);
    std::optional<std::size_t> findMessage(std::string_view text, std::size_t from) const;

    pid_t pid_;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<std::int64_t> logSeconds_;
    std::vector<std::string> badLines_;
    bool outputEnded_ = false;
};

// Human-readable form of a wait status, for assertion messages.
std::string DescribeStatus(int status);

}  // namespace e2e
