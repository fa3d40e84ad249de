#include "service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace e2e {
namespace {

base::Error systemError(std::string_view what, int error) {
    std::string text(what);
    text.append(": ").append(std::strerror(error));
    return base::Error(std::move(text));
}

std::vector<char*> pointersOf(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Output, input and signals as a shell gives them to a program it starts in the
// foreground: SIGINT and SIGTERM default and unblocked whatever the test runner set.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    explicit SpawnSetup(int outputFd) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

base::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Spawn(const std::string& binary, Options options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(systemError("pipe", errno));
    std::vector<std::string> argv;
    argv.push_back(options.argv0.empty() ? binary : options.argv0);
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argvPointers = pointersOf(argv);
    // The clock the tests run under is the service's too (scripts/faketime-check.sh), unless
    // a test sets it itself.
    for (const char* name : {"TZ", "LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"}) {
        const char* value = std::getenv(name);
        const std::string prefix = std::string(name) + "=";
        const bool given = std::ranges::any_of(options.environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value != nullptr && !given) options.environment.push_back(prefix + value);
    }
    std::vector<char*> envPointers = pointersOf(options.environment);

    pid_t pid = 0;
    int spawnError = 0;
    {
        SpawnSetup setup(fds[1]);
        spawnError = ::posix_spawn(&pid, binary.c_str(), &setup.actions, &setup.attributes,
                                   argvPointers.data(), envPointers.data());
    }
    ::close(fds[1]);
    if (spawnError != 0) {
        ::close(fds[0]);
        return base::Fail(systemError("spawn " + binary, spawnError));
    }
    return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, fds[0]));
}

ServiceProcess::ServiceProcess(pid_t pid, int outputFd) : pid_(pid) {
    reader_ = std::thread([this, outputFd] { readOutput(outputFd); });
}

ServiceProcess::~ServiceProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    reader_.join();
}

void ServiceProcess::Signal(int signalNumber) const { ::kill(pid_, signalNumber); }

void ServiceProcess::readOutput(int outputFd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(outputFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            keepLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    ::close(outputFd);
    std::lock_guard lock(mutex_);
    // A last line without its line feed is not in the log's format.
    if (!pending.empty()) badLines_.push_back(pending + " (no line feed)");
    outputEnded_ = true;
    changed_.notify_all();
}

void ServiceProcess::keepLine(std::string line) {
    static const std::regex logLine(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    std::smatch match;
    std::lock_guard lock(mutex_);
    if (!control && std::regex_match(line, match, logLine)) {
        messages_.push_back(match[7].str());
        arrivals_.push_back(std::chrono::steady_clock::now());
        // The fields as a count of seconds: differences are exact, a change of the zone's
        // offset aside.
        const auto field = [&](int i) { return std::stoll(match[i].str()); };
        const std::chrono::sys_days day{std::chrono::year(static_cast<int>(field(1))) /
                                        static_cast<unsigned>(field(2)) / static_cast<unsigned>(field(3))};
        logSeconds_.push_back(day.time_since_epoch() / std::chrono::seconds(1) + field(4) * 3600 + field(5) * 60 +
                              field(6));
    } else {
        badLines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

std::optional<std::size_t> ServiceProcess::findMessage(std::string_view text, std::size_t from) const {
    for (std::size_t i = from; i < messages_.size(); ++i) {
        if (messages_[i].find(text) != std::string::npos) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> ServiceProcess::WaitForMessage(std::string_view text, std::chrono::milliseconds timeout,
                                                          std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        found = findMessage(text, from);
        return found.has_value() || outputEnded_;
    });
    return found;
}

bool ServiceProcess::WaitForCount(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto enough = [&] {
        std::size_t seen = 0;
        for (const std::string& message : messages_) seen += message.find(text) != std::string::npos;
        return seen >= count;
    };
    changed_.wait_for(lock, timeout, [&] { return enough() || outputEnded_; });
    return enough();
}

std::vector<std::string> ServiceProcess::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::chrono::steady_clock::time_point> ServiceProcess::ArrivalTimes() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::vector<std::int64_t> ServiceProcess::LogSeconds() const {
    std::lock_guard lock(mutex_);
    return logSeconds_;
}

std::vector<std::string> ServiceProcess::BadLines() const {
    std::lock_guard lock(mutex_);
    return badLines_;
}

std::size_t ServiceProcess::CountMessages(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t seen = 0;
    for (const std::string& message : messages_) seen += message.find(text) != std::string::npos;
    return seen;
}

std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outputEnded_; });
    return status_;
}

namespace {

// The "SigCgt:" mask of /proc/<pid>/status: bit n-1 set when signal n has a handler.
std::optional<std::uint64_t> caughtSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
    }
    return std::nullopt;
}

}  // namespace

bool ServiceProcess::WaitUntilCatching(std::initializer_list<int> signals, std::chrono::milliseconds timeout) const {
    std::uint64_t wanted = 0;
    for (int signal : signals) wanted |= std::uint64_t{1} << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto caught = caughtSignals(pid_);
        if (caught && (*caught & wanted) == wanted) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace e2e
