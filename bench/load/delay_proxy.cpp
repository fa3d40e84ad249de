// A distant server on loopback: a TCP forwarder that holds every chunk it reads for a fixed
// one-way delay before it writes it on, in each direction, in the order read. The kernel's
// own delay (tc netem) is not available on our build machines.
//
// A new connection is accepted at once, but the proxy connects to the server only one round
// trip (two delays) later, and the server's greeting then takes one more delay to come back:
// connect and greeting cost the client 1.5 round trips, as over a real path. An end of
// stream travels as the data does (the half-close is delayed like a chunk); an error on
// either side closes both at once.
//
//   delay_proxy --listen PORT --to HOST:PORT --delay-ms D [--status FILE]
//
// The status file is written once the proxy listens ("listening"). At SIGTERM or SIGINT it
// gets "late <mean ms> <max ms> chunks <n>": how much later than due the chunks went out
// (the machine's scheduling, which adds to every hop of a dialogue).
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkSize = 16 * 1024;

// How late chunks leave against their due time, over every connection.
struct Lateness {
    double totalMs = 0;
    double maxMs = 0;
    std::uint64_t chunks = 0;
    void Add(Clock::duration late) {
        const double ms = std::chrono::duration<double, std::milli>(late).count();
        totalMs += ms;
        maxMs = std::max(maxMs, ms);
        ++chunks;
    }
};
Lateness lateness;

struct Options {
    unsigned short listenPort = 0;
    std::string targetHost = "127.0.0.1";
    std::string targetPort;
    Clock::duration delay{};
    std::string statusFile;
};

// One direction of one connection: a reader that stamps each chunk with its release time,
// and a writer that sleeps until the oldest chunk is due. An empty chunk is the end of
// the stream. The buffers of written chunks are kept for the next reads.
class Direction {
public:
    Direction(tcp::socket& from, tcp::socket& to, Clock::duration delay)
        : from_(from), to_(to), delay_(delay), timer_(from.get_executor()) {}

    awaitable<void> Read() {
        for (;;) {
            std::vector<char> buffer = takeBuffer();
            auto [error, size] = co_await from_.async_read_some(asio::buffer(buffer), kNoThrow);
            buffer.resize(error ? 0 : size);
            if (error && error != asio::error::eof) {
                abort();
                co_return;
            }
            const bool end = buffer.empty();
            queue_.push_back({Clock::now() + delay_, std::move(buffer)});
            timer_.cancel();  // wakes the writer when it waits for a chunk
            if (end || closed_) co_return;
        }
    }

    awaitable<void> Write() {
        while (!closed_) {
            if (queue_.empty()) {
                timer_.expires_at(Clock::time_point::max());
                co_await timer_.async_wait(kNoThrow);
                continue;
            }
            if (Clock::now() < queue_.front().due) {
                timer_.expires_at(queue_.front().due);
                co_await timer_.async_wait(kNoThrow);
                continue;
            }
            Chunk chunk = std::move(queue_.front());
            queue_.pop_front();
            lateness.Add(Clock::now() - chunk.due);
            if (chunk.bytes.empty()) {
                std::error_code ignored;
                to_.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            auto [error, written] = co_await asio::async_write(to_, asio::buffer(chunk.bytes), kNoThrow);
            if (error) {
                abort();
                co_return;
            }
            spare_.push_back(std::move(chunk.bytes));
        }
    }

    void Abort() {
        closed_ = true;
        timer_.cancel();
    }

    Direction* peer = nullptr;

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;
    };

    std::vector<char> takeBuffer() {
        if (spare_.empty()) return std::vector<char>(kChunkSize);
        std::vector<char> buffer = std::move(spare_.back());
        spare_.pop_back();
        buffer.resize(kChunkSize);
        return buffer;
    }

    void abort() {
        std::error_code ignored;
        from_.close(ignored);
        to_.close(ignored);
        Abort();
        if (peer != nullptr) peer->Abort();
    }

    tcp::socket& from_;
    tcp::socket& to_;
    Clock::duration delay_;
    asio::steady_timer timer_;
    std::deque<Chunk> queue_;
    std::vector<std::vector<char>> spare_;
    bool closed_ = false;
};

struct Link {
    Link(tcp::socket c, Clock::duration delay)
        : client(std::move(c)), server(client.get_executor()), up(client, server, delay), down(server, client, delay) {
        up.peer = &down;
        down.peer = &up;
    }
    tcp::socket client;
    tcp::socket server;
    Direction up;    // client to server
    Direction down;  // server to client
};

// Holds the link, which owns both directions, for as long as one of its tasks runs.
awaitable<void> run(std::shared_ptr<Link> link, Direction& direction, bool reading) {
    const std::shared_ptr<Link> held = std::move(link);
    if (reading) {
        co_await direction.Read();
    } else {
        co_await direction.Write();
    }
}

awaitable<void> serve(tcp::socket client, const Options& options, tcp::endpoint target) {
    auto link = std::make_shared<Link>(std::move(client), options.delay);
    // The TCP handshake's round trip.
    asio::steady_timer wait(link->client.get_executor(), 2 * options.delay);
    co_await wait.async_wait(kNoThrow);
    auto [error] = co_await link->server.async_connect(target, kNoThrow);
    if (error) co_return;
    link->server.set_option(tcp::no_delay(true));
    const auto executor = link->client.get_executor();
    asio::co_spawn(executor, run(link, link->up, true), asio::detached);
    asio::co_spawn(executor, run(link, link->up, false), asio::detached);
    asio::co_spawn(executor, run(link, link->down, true), asio::detached);
    asio::co_spawn(executor, run(link, link->down, false), asio::detached);
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Options& options, tcp::endpoint target) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
        if (error) co_return;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), options, target), asio::detached);
    }
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--listen") {
            o.listenPort = static_cast<unsigned short>(std::stoi(value));
        } else if (name == "--to") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) return false;
            o.targetHost = value.substr(0, colon);
            o.targetPort = value.substr(colon + 1);
        } else if (name == "--delay-ms") {
            o.delay = std::chrono::microseconds(static_cast<long long>(std::stod(value) * 1000));
        } else if (name == "--status") {
            o.statusFile = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !o.targetPort.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << "usage: delay_proxy --listen PORT --to HOST:PORT --delay-ms D [--status FILE]\n";
        return 2;
    }
    asio::io_context io(1);
    const tcp::endpoint target(asio::ip::make_address(options.targetHost),
                               static_cast<unsigned short>(std::stoi(options.targetPort)));
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), options.listenPort});
    acceptor.listen(1024);
    asio::co_spawn(io, acceptLoop(acceptor, options, target), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    if (!options.statusFile.empty()) std::ofstream(options.statusFile) << "listening\n";
    io.run();
    if (!options.statusFile.empty()) {
        std::ofstream(options.statusFile) << "late " << (lateness.chunks ? lateness.totalMs / lateness.chunks : 0.0)
                                          << " " << lateness.maxMs << " chunks " << lateness.chunks << "\n";
    }
    return 0;
}
