#include "rig/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace rig {
namespace {

using Clock = std::chrono::steady_clock;

base::Error SystemError(std::string_view what, int error) {
    std::string text(what);
    text.append(": ").append(std::strerror(error));
    return base::Error(std::move(text));
}

// An owned file descriptor; -1 when closed.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Close(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec from the start, so a process another thread spawns meanwhile does not
// inherit an end and keep the pipe open.
base::Result<Pipe> MakePipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return base::Fail(SystemError("pipe", errno));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Writing to a child that has already exited raises SIGPIPE, which would end the test
// process. The signal is held back for this thread while the guard lives, and the one a
// failed write raised is discarded; the write then just fails with EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard() {
        const timespec now{};
        while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
};

struct ChildPipes {
    Pipe in;
    Pipe out;
    Pipe err;
};

// Our environment with `extra` (KEY=VALUE entries) added, each replacing any entry of the
// same key.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& added) {
            const auto key = added.substr(0, added.find('=') + 1);
            return text.starts_with(key);
        });
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> NullTerminated(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The child starts with no blocked signals and SIGPIPE at its default, whatever the test
// process has set for itself.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          ChildPipes& pipes) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.in.read.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.out.write.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes.err.write.Get(), STDERR_FILENO);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args = NullTerminated(argv);
    std::vector<char*> env = NullTerminated(environment);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return base::Fail(SystemError("start " + argv[0], error));
    }
    return pid;
}

int RemainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Moves the next piece of input into the child; closes the pipe once all is written or
// the child has stopped reading.
base::Status FeedInput(Fd& in, std::string_view input, std::size_t& written) {
    const ssize_t n = ::write(in.Get(), input.data() + written, input.size() - written);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return {};
        }
        if (errno == EPIPE) {
            in.Close();
            return {};
        }
        return base::Fail(SystemError("write to the child's input", errno));
    }
    written += static_cast<std::size_t>(n);
    if (written == input.size()) {
        in.Close();
    }
    return {};
}

// Appends what the child wrote; closes our end at end of file.
base::Status Drain(Fd& from, std::string& into) {
    std::array<char, 65536> buffer{};
    const ssize_t n = ::read(from.Get(), buffer.data(), buffer.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return {};
        }
        return base::Fail(SystemError("read the child's output", errno));
    }
    if (n == 0) {
        from.Close();
        return {};
    }
    into.append(buffer.data(), static_cast<std::size_t>(n));
    return {};
}

// Feeds the input and collects both outputs until the child closes them. False when the
// deadline passes first.
base::Result<bool> Exchange(Fd& in, Fd& out, Fd& err, std::string_view input, Clock::time_point deadline,
                            ProcessOutput& result) {
    SigpipeGuard guard;
    std::size_t written = 0;
    if (input.empty()) {
        in.Close();
    } else {
        ::fcntl(in.Get(), F_SETFL, ::fcntl(in.Get(), F_GETFL) | O_NONBLOCK);
    }
    while (out.IsOpen() || err.IsOpen()) {
        std::array<pollfd, 3> polled{{{in.Get(), POLLOUT, 0}, {out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}}};
        const int ready = ::poll(polled.data(), polled.size(), RemainingMilliseconds(deadline));
        if (ready < 0 && errno != EINTR) {
            return base::Fail(SystemError("poll", errno));
        }
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            continue;
        }
        if (polled[0].revents != 0) {
            if (auto fed = FeedInput(in, input, written); !fed) {
                return base::Fail(fed.error());
            }
        }
        if (polled[1].revents != 0) {
            if (auto drained = Drain(out, result.out); !drained) {
                return base::Fail(drained.error());
            }
        }
        if (polled[2].revents != 0) {
            if (auto drained = Drain(err, result.err); !drained) {
                return base::Fail(drained.error());
            }
        }
    }
    in.Close();
    return true;
}

// Waits for the child to end, killing it once the deadline has passed; false if it had
// to be killed.
base::Result<bool> Reap(pid_t pid, Clock::time_point deadline, int& status) {
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            return base::Fail(SystemError("wait for the child", errno));
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ExitStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += arg;
    }
    return line;
}

base::Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) {
        return base::Fail("run a process: no program given");
    }
    const auto deadline = Clock::now() + options.timeout;
    const std::vector<std::string> environment = EnvironmentWith(options.environment);
    ChildPipes pipes;
    for (Pipe* pipe : {&pipes.in, &pipes.out, &pipes.err}) {
        auto made = MakePipe();
        if (!made) {
            return base::Fail(made.error());
        }
        *pipe = std::move(*made);
    }
    const auto pid = Spawn(argv, environment, pipes);
    if (!pid) {
        return base::Fail(pid.error());
    }
    pipes.in.read.Close();
    pipes.out.write.Close();
    pipes.err.write.Close();

    ProcessOutput result;
    const auto exchanged = Exchange(pipes.in.write, pipes.out.read, pipes.err.read, options.input, deadline, result);
    int status = 0;
    const auto reaped = Reap(*pid, exchanged && *exchanged ? deadline : Clock::now(), status);
    if (!exchanged) {
        return base::Fail(base::Wrap(CommandLine(argv), exchanged.error()));
    }
    if (!reaped) {
        return base::Fail(base::Wrap(CommandLine(argv), reaped.error()));
    }
    if (!*exchanged || !*reaped) {
        return base::Fail(CommandLine(argv) + ": still running after " + std::to_string(options.timeout.count()) +
                          " ms; killed");
    }
    result.exitStatus = ExitStatus(status);
    return result;
}

base::Result<std::string> RunChecked(const std::vector<std::string>& argv, const ProcessOptions& options) {
    auto result = RunProcess(argv, options);
    if (!result) {
        return base::Fail(result.error());
    }
    if (result->exitStatus != 0) {
        const std::string said = Trimmed(result->err.empty() ? result->out : result->err);
        return base::Fail(CommandLine(argv) + ": exit status " + std::to_string(result->exitStatus) +
                          (said.empty() ? "" : ": " + said));
    }
    return std::move(result->out);
}

}  // namespace rig
