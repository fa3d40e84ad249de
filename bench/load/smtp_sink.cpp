// A fast SMTP sink for load and fault runs: accepts any dialogue the service speaks, answers
// AUTH with 235, offers STARTTLS when given a certificate, counts accepted messages and
// records each one's recipient so a run can account for every request. Optional faults
// (dropped connections in the middle of the data, stalls, 4xx and 5xx replies, a reset
// instead of the reply to QUIT once the message is accepted) are drawn at random per message.
// For clients that keep their connection, three more: a connection closed between messages
// (--idle-drop), a 421 to the MAIL of a later message followed by the close (--idle-421), and
// the message taken but the connection cut before the reply to its final dot (--cut-after-dot;
// the client cannot know it was taken, so it may send it again). --no-pipelining leaves
// PIPELINING out of the EHLO reply.
//
// --hold FILE is a gate for fault runs: while FILE exists, every message is held just before
// the reply to its final dot (the client has sent it all and waits; it cannot have settled
// it yet), and the status file counts the sessions held now. Removing FILE releases them:
// each is then accepted and answered as usual. The sink looks for the file every 20 ms
// while it holds a session, and once per message otherwise; without --hold it never looks.
//
//   smtp_sink --port N [--cert F --key F] [--status FILE] [--recipients FILE]
//             [--drop-in-data P] [--stall P --stall-seconds S] [--fail-4xx P] [--fail-5xx P]
//             [--reset-at-quit P] [--idle-drop P] [--idle-421 P] [--cut-after-dot P]
//             [--no-pipelining 1] [--seed N] [--expect N --done FILE] [--delay-ms N]
//             [--hold FILE] [--arrivals FILE] [--rcpt-reply REPLY] [--dot-reply REPLY]
//             [--refuse-prefix P] [--threads N]
//
// The status file is rewritten every 100 ms with "accepted <n> cut <c> connections <k> held
// <h> distinct <d>" (c: messages taken whose reply was cut; k: connections accepted; h:
// sessions held at the gate now; d: distinct recipients among the n); the recipients file
// gets one line per accepted message, written when the sink gets SIGTERM or SIGINT, and
// FILE.cut the recipients of the messages whose reply was cut, one a line. With --expect, the moment the Nth message is accepted goes to the done
// file (seconds since the epoch), so a bench learns when a run ended without polling the
// sink. --delay-ms holds the reply to each message's final dot that long before accepting
// it: a slow server, so a fault run's load lasts while the faults come (the gate, if closed,
// holds it after that delay). --rcpt-reply and --dot-reply answer every RCPT, or every final
// dot, with the reply given (a refusal: nothing is accepted); --refuse-prefix answers a 550
// to the recipients that start with it.
//
// --arrivals FILE gets one line per accepted message, written at SIGTERM or SIGINT: the
// moment it was accepted (seconds on the system's monotonic clock, which every process on
// the machine shares, so the files of two sinks merge into one timeline) and its recipient.
// bench/load/rate_check.py reads them for the send rate and its busiest second.
//
// --threads N runs N event loops on N threads (default 1): the listener hands the connections
// it accepts to the loops in turn, so that the sink's side of the TLS handshakes spreads over
// the cores. The counts, the recipients and the done file stay exact across the loops; each
// loop draws its faults from its own generator (seed, seed + 1, ...).
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Options {
    unsigned short port = 2525;
    std::string cert, key, statusFile, recipientsFile, doneFile, holdFile, arrivalsFile;
    // Refusals on every message, or on recipients that start with a prefix: the reply in
    // full, e.g. "451 4.7.1 slow down".
    std::string rcptReply, dotReply, refusePrefix, refuseReply = "550 5.1.1 refused by the sink";
    std::uint64_t expect = 0;
    double dropInData = 0, stall = 0, fail4xx = 0, fail5xx = 0, resetAtQuit = 0;
    double idleDrop = 0, idle421 = 0, cutAfterDot = 0;
    bool pipelining = true;
    int stallSeconds = 3;
    int delayMs = 0;
    unsigned seed = 1;
    int threads = 1;
};

// Shared by every loop. `accepted` and `held` change under `mutex`, with a message's record,
// so that the Nth message counted is the Nth recorded and a status read under the lock that
// shows none held shows them accepted; the reads outside it (the done file's count) are of
// the atomic alone.
struct Stats {
    std::atomic<std::uint64_t> accepted = 0;
    std::atomic<std::uint64_t> connections = 0;
    std::atomic<std::uint64_t> held = 0;
    std::mutex mutex;
    std::uint64_t cut = 0;
    std::vector<std::string> recipients;
    std::unordered_set<std::string> distinct;
    std::vector<std::string> cutRecipients;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // with --arrivals, beside `recipients`

    // Records an accepted message, released from the gate if `released`; returns how many
    // have been accepted with it.
    std::uint64_t Accept(const std::string& recipient, bool withArrival, bool released) {
        std::lock_guard lock(mutex);
        recipients.push_back(recipient);
        if (withArrival) arrivals.push_back(std::chrono::steady_clock::now());
        distinct.insert(recipient);
        if (released) --held;
        return ++accepted;
    }
    void Cut(const std::string& recipient) {
        std::lock_guard lock(mutex);
        ++cut;
        cutRecipients.push_back(recipient);
    }
};

void writeDone(const std::string& file) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string tmp = file + ".tmp";
    { std::ofstream(tmp) << std::fixed << std::setprecision(6) << std::chrono::duration<double>(now).count() << "\n"; }
    std::rename(tmp.c_str(), file.c_str());
}

enum class Fault { None, DropInData, Stall, Fail4xx, Fail5xx, ResetAtQuit };

class FaultDice {
public:
    FaultDice(const Options& o, unsigned seed) : options_(o), engine_(seed) {}
    Fault Roll() {
        double x = std::uniform_real_distribution<double>(0, 1)(engine_);
        if ((x -= options_.dropInData) < 0) return Fault::DropInData;
        if ((x -= options_.stall) < 0) return Fault::Stall;
        if ((x -= options_.fail4xx) < 0) return Fault::Fail4xx;
        if ((x -= options_.fail5xx) < 0) return Fault::Fail5xx;
        if ((x -= options_.resetAtQuit) < 0) return Fault::ResetAtQuit;
        return Fault::None;
    }

private:
    const Options& options_;
    std::mt19937_64 engine_;

public:
    bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
};

// Reads CRLF-terminated lines and raw data from a plain or TLS stream through one buffer.
template <class Stream>
class LineReader {
public:
    explicit LineReader(Stream& s) : stream_(s) {}
    awaitable<bool> ReadLine(std::string& line) {
        auto [ec, n] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), "\r\n", kNoThrow);
        if (ec) co_return false;
        line.assign(buffer_, 0, n - 2);
        buffer_.erase(0, n);
        co_return true;
    }
    // Consumes the data up to and including the terminating line.
    awaitable<bool> SkipData() {
        auto [ec, n] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), "\r\n.\r\n", kNoThrow);
        if (ec) co_return false;
        buffer_.erase(0, n);
        co_return true;
    }
    std::string& Pending() { return buffer_; }

private:
    Stream& stream_;
    std::string buffer_;
};

template <class Stream>
awaitable<bool> reply(Stream& s, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kNoThrow);
    co_return !ec;
}

bool startsWith(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

struct Session {
    Stats& stats;
    FaultDice& dice;
    const Options& options;
    asio::ssl::context* tls;
};

enum class Outcome { Closed, StartTls };

bool gateClosed(const std::string& file) {
    std::error_code ignored;
    return std::filesystem::exists(file, ignored);
}

// Returns once the gate file is gone, counting the session as held while it waits; true
// when it waited. The count drops when the message is accepted (Stats::Accept).
awaitable<bool> passGate(Session& session) {
    if (!gateClosed(session.options.holdFile)) co_return false;
    ++session.stats.held;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    do {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(kNoThrow);
    } while (gateClosed(session.options.holdFile));
    co_return true;
}

// Runs commands until QUIT, a broken connection or STARTTLS.
template <class Stream>
awaitable<Outcome> serve(Stream& s, LineReader<Stream>& in, Session& session, bool secure) {
    std::string line, recipient;
    Fault fault = Fault::None;
    int transactions = 0;
    while (co_await in.ReadLine(line)) {
        bool ok = true;
        if (startsWith(line, "EHLO")) {
            std::string ehlo = "250-sink\r\n";
            if (session.options.pipelining) ehlo += "250-PIPELINING\r\n";
            ehlo += "250-8BITMIME\r\n250-AUTH PLAIN\r\n";
            if (session.tls && !secure) ehlo += "250-STARTTLS\r\n";
            ehlo += "250 SMTPUTF8\r\n";
            ok = co_await reply(s, ehlo);
        } else if (startsWith(line, "HELO")) {
            ok = co_await reply(s, "250 sink\r\n");
        } else if (startsWith(line, "STARTTLS") && session.tls && !secure) {
            co_await reply(s, "220 go ahead\r\n");
            co_return Outcome::StartTls;
        } else if (startsWith(line, "AUTH")) {
            ok = co_await reply(s, "235 2.7.0 accepted\r\n");
        } else if (startsWith(line, "MAIL")) {
            if (transactions > 0 && session.dice.Chance(session.options.idle421)) {
                co_await reply(s, "421 4.4.2 sink closing the connection\r\n");
                co_return Outcome::Closed;
            }
            fault = session.dice.Roll();
            ok = co_await reply(s, fault == Fault::Fail4xx ? "451 4.3.0 try later\r\n" : "250 ok\r\n");
        } else if (startsWith(line, "RCPT")) {
            const auto open = line.find('<'), close = line.rfind('>');
            recipient = open != std::string::npos && close != std::string::npos && close > open
                            ? line.substr(open + 1, close - open - 1)
                            : line;
            const auto& o = session.options;
            if (!o.rcptReply.empty()) {
                ok = co_await reply(s, o.rcptReply + "\r\n");
            } else if (!o.refusePrefix.empty() && recipient.starts_with(o.refusePrefix)) {
                ok = co_await reply(s, o.refuseReply + "\r\n");
            } else {
                ok = co_await reply(s, fault == Fault::Fail5xx ? "550 5.1.1 no such user\r\n" : "250 ok\r\n");
            }
        } else if (startsWith(line, "DATA")) {
            if (!co_await reply(s, "354 go\r\n")) break;
            if (fault == Fault::DropInData) co_return Outcome::Closed;
            if (!co_await in.SkipData()) break;
            if (!session.options.dotReply.empty()) {
                ok = co_await reply(s, session.options.dotReply + "\r\n");
                if (!ok) break;
                continue;
            }
            if (fault == Fault::Stall) {
                // Holds the reply to the final dot, then hangs up without accepting.
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::seconds(session.options.stallSeconds));
                co_await timer.async_wait(kNoThrow);
                co_return Outcome::Closed;
            }
            if (session.options.delayMs > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::milliseconds(session.options.delayMs));
                co_await timer.async_wait(kNoThrow);
            }
            // Released and accepted in one step: a status that shows none held shows them
            // accepted.
            bool released = false;
            if (!session.options.holdFile.empty()) released = co_await passGate(session);
            ++transactions;
            const auto accepted = session.stats.Accept(recipient, !session.options.arrivalsFile.empty(), released);
            if (accepted == session.options.expect) writeDone(session.options.doneFile);
            if (session.dice.Chance(session.options.cutAfterDot)) {
                session.stats.Cut(recipient);
                co_return Outcome::Closed;
            }
            ok = co_await reply(s, "250 2.0.0 queued\r\n");
            if (ok && session.dice.Chance(session.options.idleDrop)) co_return Outcome::Closed;
        } else if (startsWith(line, "RSET") || startsWith(line, "NOOP")) {
            ok = co_await reply(s, "250 ok\r\n");
        } else if (startsWith(line, "QUIT")) {
            if (fault == Fault::ResetAtQuit) {
                // The client has its 250 for the data; the connection then dies under it.
                std::error_code ignored;
                s.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
                s.lowest_layer().close(ignored);
                co_return Outcome::Closed;
            }
            co_await reply(s, "221 bye\r\n");
            co_return Outcome::Closed;
        } else if (line == "*") {
            ok = co_await reply(s, "501 cancelled\r\n");
        } else {
            ok = co_await reply(s, "502 unknown\r\n");
        }
        if (!ok) break;
    }
    co_return Outcome::Closed;
}

awaitable<void> handle(tcp::socket socket, Session session) {
    LineReader<tcp::socket> in(socket);
    if (!co_await reply(socket, "220 sink ESMTP\r\n")) co_return;
    if (co_await serve(socket, in, session, false) != Outcome::StartTls) co_return;
    asio::ssl::stream<tcp::socket&> tls(socket, *session.tls);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) co_return;
    LineReader<asio::ssl::stream<tcp::socket&>> secureIn(tls);
    co_await serve(tls, secureIn, session, true);
    co_await tls.async_shutdown(kNoThrow);
}

// One event loop and what its sessions draw their faults from.
struct Loop {
    asio::io_context io{1};
    FaultDice dice;
    Loop(const Options& o, unsigned seed) : dice(o, seed) {}
};

// Each accepted connection goes to the next loop in turn and lives there to its end. The
// listener's loop accepts it and hands the descriptor over, so that no operation of one loop
// holds a socket of another.
awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<Loop>>& loops, Session session) {
    for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
        auto [ec, accepted] = co_await acceptor.async_accept(kNoThrow);
        if (ec) co_return;
        Loop& loop = *loops[next];
        std::error_code moved;
        tcp::socket socket(loop.io);
        if (next == 0) {
            socket = std::move(accepted);
        } else {
            const auto descriptor = accepted.release(moved);
            if (!moved) socket.assign(tcp::v4(), descriptor, moved);
            if (moved) continue;
        }
        socket.set_option(tcp::no_delay(true), moved);
        ++session.stats.connections;
        Session own{session.stats, loop.dice, session.options, session.tls};
        asio::co_spawn(loop.io, handle(std::move(socket), own), asio::detached);
    }
}

void writeStatus(const Options& o, Stats& stats) {
    if (o.statusFile.empty()) return;
    std::uint64_t accepted = 0, cut = 0, held = 0, distinct = 0;
    {
        std::lock_guard lock(stats.mutex);
        accepted = stats.accepted;
        cut = stats.cut;
        held = stats.held;
        distinct = stats.distinct.size();
    }
    const std::string tmp = o.statusFile + ".tmp";
    { std::ofstream(tmp) << "accepted " << accepted << " cut " << cut << " connections " << stats.connections
                       << " held " << held << " distinct " << distinct << "\n"; }
    std::rename(tmp.c_str(), o.statusFile.c_str());
}

awaitable<void> statusLoop(const Options& o, Stats& stats) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        writeStatus(o, stats);
        timer.expires_after(std::chrono::milliseconds(100));
        auto [ec] = co_await timer.async_wait(kNoThrow);
        if (ec) co_return;
    }
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port") o.port = static_cast<unsigned short>(std::stoi(value));
        else if (name == "--cert") o.cert = value;
        else if (name == "--key") o.key = value;
        else if (name == "--status") o.statusFile = value;
        else if (name == "--recipients") o.recipientsFile = value;
        else if (name == "--drop-in-data") o.dropInData = std::stod(value);
        else if (name == "--stall") o.stall = std::stod(value);
        else if (name == "--stall-seconds") o.stallSeconds = std::stoi(value);
        else if (name == "--fail-4xx") o.fail4xx = std::stod(value);
        else if (name == "--fail-5xx") o.fail5xx = std::stod(value);
        else if (name == "--reset-at-quit") o.resetAtQuit = std::stod(value);
        else if (name == "--idle-drop") o.idleDrop = std::stod(value);
        else if (name == "--idle-421") o.idle421 = std::stod(value);
        else if (name == "--cut-after-dot") o.cutAfterDot = std::stod(value);
        else if (name == "--no-pipelining") o.pipelining = value == "0";
        else if (name == "--rcpt-reply") o.rcptReply = value;
        else if (name == "--dot-reply") o.dotReply = value;
        else if (name == "--refuse-prefix") o.refusePrefix = value;
        else if (name == "--seed") o.seed = static_cast<unsigned>(std::stoul(value));
        else if (name == "--expect") o.expect = std::stoull(value);
        else if (name == "--done") o.doneFile = value;
        else if (name == "--delay-ms") o.delayMs = std::stoi(value);
        else if (name == "--hold") o.holdFile = value;
        else if (name == "--arrivals") o.arrivalsFile = value;
        else if (name == "--threads") o.threads = std::stoi(value);
        else return false;
    }
    return argc % 2 == 1 && o.threads >= 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << "usage: smtp_sink --port N [--cert F --key F] [--status F] [--recipients F] "
                     "[--drop-in-data P] [--stall P --stall-seconds S] [--fail-4xx P] [--fail-5xx P] "
                     "[--reset-at-quit P] [--idle-drop P] [--idle-421 P] [--cut-after-dot P] "
                     "[--no-pipelining 1] [--seed N] "
                     "[--expect N --done F] [--delay-ms N] [--hold F] [--arrivals F] [--threads N]\n";
        return 2;
    }
    std::unique_ptr<asio::ssl::context> tls;
    if (!options.cert.empty()) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->use_certificate_chain_file(options.cert);
        tls->use_private_key_file(options.key, asio::ssl::context::pem);
    }
    Stats stats;
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < options.threads; ++i) {
        loops.push_back(std::make_unique<Loop>(options, options.seed + static_cast<unsigned>(i)));
    }
    // The listener, the status file and the signals live on the first loop.
    asio::io_context& io = loops.front()->io;
    Session session{stats, loops.front()->dice, options, tls.get()};
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), options.port});
    acceptor.listen(1024);
    asio::co_spawn(io, acceptLoop(acceptor, loops, session), asio::detached);
    asio::co_spawn(io, statusLoop(options, stats), asio::detached);
    // The other loops have no work of their own between connections: the guards keep them
    // running until the signal.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(loop->io));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        for (auto& loop : loops) loop->io.stop();
    });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loop = *loops[i]] { loop.io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
    writeStatus(options, stats);
    if (!options.recipientsFile.empty()) {
        std::ofstream out(options.recipientsFile);
        for (const auto& r : stats.recipients) out << r << "\n";
        std::ofstream cut(options.recipientsFile + ".cut");
        for (const auto& r : stats.cutRecipients) cut << r << "\n";
    }
    if (!options.arrivalsFile.empty()) {
        std::ofstream out(options.arrivalsFile);
        out << std::fixed << std::setprecision(6);
        for (std::size_t i = 0; i < stats.arrivals.size(); ++i) {
            out << std::chrono::duration<double>(stats.arrivals[i].time_since_epoch()).count() << " "
                << stats.recipients[i] << "\n";
        }
    }
    return 0;
}
