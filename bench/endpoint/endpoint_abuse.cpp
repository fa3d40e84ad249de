// The health endpoint under abuse: how many /healthz probes are answered within a second
// while hostile clients hold connections open.
//
//   endpoint_abuse [--idle N] [--slowloris N] [--seconds S] [--probe-every MS] [--target HOST:PORT]
//
// --idle N       N connections that connect and send nothing, each opened again as soon as
//                the server closes it
// --slowloris N  N connections that send a request's head one byte every 500 ms and never
//                end it, each opened again as soon as the server closes it
// --target       an endpoint already listening (the service's METRICS_ADDR); without it the
//                service's own endpoint (observe::StartEndpoint) runs in this process on a
//                thread of its own, as in the service
//
// A probe connects, sends "GET /healthz" and reads the answer to the server's close; it
// counts as answered when a 200 came within 1 s of its connect. Probes start every
// --probe-every ms (100 by default) for --seconds (10 by default), after the attackers
// have connected; the attackers run on a thread of their own. Prints one line of figures.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "config/config.hpp"
#include "observe/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr auto kProbeLimit = 1s;

struct Options {
    int idle = 0;
    int slowloris = 0;
    int seconds = 10;
    int probeEveryMs = 100;
    std::string targetHost = "127.0.0.1";
    std::uint16_t targetPort = 0;
};

struct Figures {
    std::atomic<long> reopened{0};  // attacker connections the server closed (and opened again)
    std::vector<double> answeredMs;  // probes answered with 200 within the limit, their times
    long probes = 0;
    long failed = 0;  // closed without a 200, refused, or past the limit
};

bool number(std::string_view text, int& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        int port = 0;
        if (name == "--idle" && number(value, options.idle)) continue;
        if (name == "--slowloris" && number(value, options.slowloris)) continue;
        if (name == "--seconds" && number(value, options.seconds)) continue;
        if (name == "--probe-every" && number(value, options.probeEveryMs) && options.probeEveryMs > 0) continue;
        if (name == "--target") {
            const std::size_t colon = value.rfind(':');
            if (colon != std::string_view::npos && number(value.substr(colon + 1), port) && port > 0 && port < 65536) {
                options.targetHost = std::string(value.substr(0, colon));
                options.targetPort = static_cast<std::uint16_t>(port);
                continue;
            }
        }
        return false;
    }
    return argc % 2 == 1;
}

// Connects, then holds the connection (sending a byte of a head now and then when
// `trickle`) until the server closes it, and again, until `stop`.
asio::awaitable<void> attacker(tcp::endpoint target, bool trickle, const std::atomic<bool>& stop, Figures& figures) {
    const auto executor = co_await asio::this_coro::executor;
    constexpr std::string_view kHead = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Padding: ";
    while (!stop) {
        tcp::socket socket(executor);
        std::error_code error;
        co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            asio::steady_timer pause(executor, 10ms);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        char byte = 0;
        if (!trickle) {
            co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, error));
        } else {
            // A byte of the head every 500 ms until the server closes the connection (or
            // answers: the read ends either way).
            asio::steady_timer tick(executor);
            auto serverEnds = [&]() -> asio::awaitable<void> {
                std::error_code ignored;
                co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ignored));
            };
            auto nextByte = [&]() -> asio::awaitable<void> {
                for (std::size_t sent = 0; !stop; ++sent) {
                    const char out = sent < kHead.size() ? kHead[sent] : 'a';
                    std::error_code failed;
                    co_await asio::async_write(socket, asio::buffer(&out, 1),
                                               asio::redirect_error(asio::use_awaitable, failed));
                    if (failed) co_return;
                    tick.expires_after(500ms);
                    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, failed));
                    if (failed) co_return;
                }
            };
            co_await (serverEnds() || nextByte());
        }
        if (!stop) ++figures.reopened;
    }
}

// One probe: the answer to GET /healthz read to the server's close, within the limit.
asio::awaitable<void> probe(tcp::endpoint target, Figures& figures) {
    const auto executor = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    auto socket = std::make_shared<tcp::socket>(executor);
    asio::steady_timer limit(executor, kProbeLimit);
    limit.async_wait([socket](const std::error_code& error) {
        if (error) return;
        std::error_code ignored;
        socket->close(ignored);
    });
    std::error_code error;
    std::string answer;
    co_await socket->async_connect(target, asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
        constexpr std::string_view kRequest = "GET /healthz HTTP/1.1\r\nHost: probe\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(kRequest), asio::redirect_error(asio::use_awaitable, error));
    }
    while (!error) {
        char buffer[1024];
        const std::size_t got =
            co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        answer.append(buffer, got);
    }
    limit.cancel();
    const auto took = Clock::now() - start;
    ++figures.probes;
    if (error == asio::error::eof && answer.starts_with("HTTP/1.1 200 ") && took <= kProbeLimit) {
        figures.answeredMs.push_back(std::chrono::duration<double, std::milli>(took).count());
    } else {
        ++figures.failed;
        if (std::getenv("ENDPOINT_ABUSE_DEBUG")) {
            std::fprintf(stderr, "probe failed after %.1f ms: %s, %zu bytes\n",
                         std::chrono::duration<double, std::milli>(took).count(), error.message().c_str(), answer.size());
        }
    }
}

asio::awaitable<void> probes(tcp::endpoint target, const Options& options, Figures& figures, int& running) {
    const auto executor = co_await asio::this_coro::executor;
    const auto end = Clock::now() + std::chrono::seconds(options.seconds);
    asio::steady_timer next(executor, Clock::now());
    while (Clock::now() < end) {
        ++running;
        asio::co_spawn(executor, probe(target, figures), [&running](std::exception_ptr) { --running; });
        next.expires_at(next.expiry() + std::chrono::milliseconds(options.probeEveryMs));
        co_await next.async_wait(asio::use_awaitable);
    }
    // Every probe ends within its limit.
    while (running != 0) {
        next.expires_after(50ms);
        co_await next.async_wait(asio::use_awaitable);
    }
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: endpoint_abuse [--idle N] [--slowloris N] [--seconds S] [--probe-every MS] "
                     "[--target HOST:PORT]\n");
        return 2;
    }

    // The endpoint, on its own io thread as in the service.
    asio::io_context serverIo;
    auto work = asio::make_work_guard(serverIo);
    static observe::Health health;
    health.Current = observe::Health::Phase::Consuming;
    std::shared_ptr<http::Server> server;
    if (options.targetPort == 0) {
        auto listening = observe::StartEndpoint(serverIo.get_executor(), config::ListenAddress{"127.0.0.1", 0},
                                                observe::Service(), health);
        if (!listening) {
            std::fprintf(stderr, "%s\n", listening.error().Message().c_str());
            return 1;
        }
        server = *listening;
        options.targetPort = server->Port();
    }
    std::thread serverThread([&serverIo] { serverIo.run(); });

    std::error_code error;
    const tcp::endpoint target(asio::ip::make_address(options.targetHost, error), options.targetPort);
    if (error) {
        std::fprintf(stderr, "--target: not an IP address\n");
        return 2;
    }

    // The attackers on a thread of their own, the probes on this one: a probe is another
    // client than the attackers, and must not wait behind their work to send its request.
    asio::io_context attackIo;
    auto attackWork = asio::make_work_guard(attackIo);
    asio::io_context io;
    std::atomic<bool> stop{false};
    Figures figures;
    for (int i = 0; i < options.idle; ++i) asio::co_spawn(attackIo, attacker(target, false, stop, figures), asio::detached);
    for (int i = 0; i < options.slowloris; ++i) {
        asio::co_spawn(attackIo, attacker(target, true, stop, figures), asio::detached);
    }
    int running = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Let the attackers take the slots first.
        asio::steady_timer settle(co_await asio::this_coro::executor, 1s);
        co_await settle.async_wait(asio::use_awaitable);
        const long reopenedBefore = figures.reopened;
        co_await probes(target, options, figures, running);
        stop = true;
        std::printf("idle %d slowloris %d: probes %ld, answered within 1 s %zu (%.1f%%), failed %ld; "
                    "answer time median %.1f ms, p95 %.1f ms, max %.1f ms; attacker connections closed by "
                    "the server during the probes %ld\n",
                    options.idle, options.slowloris, figures.probes, figures.answeredMs.size(),
                    figures.probes == 0 ? 0.0 : 100.0 * static_cast<double>(figures.answeredMs.size()) /
                                                    static_cast<double>(figures.probes),
                    figures.failed, percentile(figures.answeredMs, 0.5), percentile(figures.answeredMs, 0.95),
                    percentile(figures.answeredMs, 1.0), figures.reopened.load() - reopenedBefore);
        std::fflush(stdout);
        std::_Exit(0);  // the attackers' pending waits need not be unwound
    }, asio::detached);
    std::thread attackers([&attackIo] { attackIo.run(); });
    io.run();
    attackWork.reset();
    attackers.join();
    work.reset();
    serverThread.join();
    return 0;
}
