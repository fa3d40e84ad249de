// The machine's SMTP limit: runs the service's submission dialogue (EHLO, optional
// STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA with the rendered confirmation document, QUIT) on a
// new connection per message, W at a time, with nothing else in the way (no broker, no
// decoding, no rendering per message), and prints messages per second.
//
// With --keepalive 1 it keeps its connections as the service does with SMTP_KEEPALIVE: each
// of the W lanes opens a connection (EHLO, optional STARTTLS, AUTH), sends MAIL, RCPT, DATA
// and the data for one message after another on it, and QUITs after --max-messages
// (default 100, SMTP_MAX_MESSAGES's default) to open the next. When the server lists
// PIPELINING, MAIL, RCPT and DATA go in one write, as the service sends them. A failed
// step fails that message and drops the connection.
//
// Like the service, it resolves the server's name for every connection unless the name is
// an IP address; the STARTTLS runs name the server (localhost) to check its certificate.
//
// --threads T runs T event loops on T threads (default 1) and deals the W lanes out to them
// in turn; the lanes draw their messages from one shared count, so that exactly N are sent
// (or failed) whatever the number of loops.
//
//   smtp_load --port N --messages N --concurrency W [--tls 1] [--host NAME]
//             [--keepalive 1 [--max-messages M]] [--threads T]
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "templates/templates.hpp"

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Plan {
    std::string host = "127.0.0.1";
    unsigned short port = 2525;
    int messages = 1000;
    int concurrency = 50;
    bool tls = false;
    bool keepAlive = false;
    int maxMessages = 100;  // per kept connection
    int threads = 1;
    std::string data;  // the message, dot-stuffed, CRLF line ends, with the final line
    // Shared by the lanes of every loop.
    std::atomic<int> remaining = 0;
    std::atomic<int> failed = 0;

    // Takes one of the messages left to send; false when none is left.
    bool Take() {
        int left = remaining.load();
        while (left > 0 && !remaining.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }
};

// Reads one whole reply (the last line has a blank after the code); true when the code
// starts with the expected digit.
template <class Stream>
awaitable<bool> expect(Stream& s, std::string& buffer, char digit) {
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n", kNoThrow);
        if (ec || n < 4) co_return false;
        const bool last = buffer[3] == ' ';
        const bool ok = buffer[0] == digit;
        buffer.erase(0, n);
        if (last) co_return ok;
    }
}

template <class Stream>
awaitable<bool> command(Stream& s, std::string& buffer, const std::string& line, char digit) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(line), kNoThrow);
    if (ec) co_return false;
    const bool ok = co_await expect(s, buffer, digit);
    co_return ok;
}

// The commands of one submission, as the service sends them. Held in named strings:
// g++ 12 miscompiles temporaries inside co_await operands.
struct Dialogue {
    std::string ehlo = "EHLO localhost\r\n";
    std::string startTls = "STARTTLS\r\n";
    std::string auth = "AUTH PLAIN AHZlbG1vcmEAc2VjcmV0\r\n";
    std::string mail = "MAIL FROM:<no-reply@velmora.local> BODY=8BITMIME SMTPUTF8\r\n";
    std::string rcpt = "RCPT TO:<limit@example.com>\r\n";
    std::string data = "DATA\r\n";
    std::string quit = "QUIT\r\n";
    std::string envelope = mail + rcpt + data;  // pipelined: one write
};
const Dialogue kDialogue;

template <class Stream>
awaitable<bool> submit(Stream& s, std::string& buffer, const Plan& plan) {
    bool ok = co_await command(s, buffer, kDialogue.auth, '2');
    if (ok) ok = co_await command(s, buffer, kDialogue.mail, '2');
    if (ok) ok = co_await command(s, buffer, kDialogue.rcpt, '2');
    if (ok) ok = co_await command(s, buffer, kDialogue.data, '3');
    if (ok) ok = co_await command(s, buffer, plan.data, '2');
    if (ok) ok = co_await command(s, buffer, kDialogue.quit, '2');
    co_return ok;
}

awaitable<bool> connect(tcp::socket& socket, const Plan& plan) {
    auto executor = co_await asio::this_coro::executor;
    std::error_code notLiteral;
    const auto address = asio::ip::make_address(plan.host, notLiteral);
    if (!notLiteral) {
        auto [ec] = co_await socket.async_connect(tcp::endpoint(address, plan.port), kNoThrow);
        if (ec) co_return false;
    } else {
        tcp::resolver resolver(executor);
        const std::string port = std::to_string(plan.port);
        auto [rec, endpoints] = co_await resolver.async_resolve(plan.host, port, kNoThrow);
        if (rec) co_return false;
        auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
        if (cec) co_return false;
    }
    socket.set_option(tcp::no_delay(true));
    co_return true;
}

awaitable<bool> oneMessage(Plan& plan, asio::ssl::context& tls) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const bool connected = co_await connect(socket, plan);
    if (!connected) co_return false;
    std::string buffer;
    bool ok = co_await expect(socket, buffer, '2');
    if (ok) ok = co_await command(socket, buffer, kDialogue.ehlo, '2');
    if (!ok || !plan.tls) {
        if (ok) ok = co_await submit(socket, buffer, plan);
        co_return ok;
    }
    ok = co_await command(socket, buffer, kDialogue.startTls, '2');
    if (!ok) co_return false;
    asio::ssl::stream<tcp::socket&> stream(socket, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), plan.host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(plan.host));
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hs) co_return false;
    ok = co_await command(stream, buffer, kDialogue.ehlo, '2');
    if (ok) ok = co_await submit(stream, buffer, plan);
    co_return ok;
}

// EHLO, its reply read whole; `pipelining` tells whether it lists PIPELINING.
template <class Stream>
awaitable<bool> hello(Stream& s, std::string& buffer, bool& pipelining) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(kDialogue.ehlo), kNoThrow);
    if (ec) co_return false;
    pipelining = false;
    for (;;) {
        auto [rec, length] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n", kNoThrow);
        if (rec || length < 4) co_return false;
        const std::string_view line(buffer.data(), length - 2);
        if (line.size() >= 14 && line.substr(4, 10) == "PIPELINING") pipelining = true;
        const bool last = buffer[3] == ' ';
        const bool ok = buffer[0] == '2';
        buffer.erase(0, length);
        if (last) co_return ok;
    }
}

// One message on a connection that is ready for MAIL.
template <class Stream>
awaitable<bool> transaction(Stream& s, std::string& buffer, const Plan& plan, bool pipelining) {
    bool ok = false;
    if (pipelining) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(kDialogue.envelope), kNoThrow);
        if (ec) co_return false;
        ok = co_await expect(s, buffer, '2');
        // Every reply is read even after a refusal, so that none is left for the next step.
        const bool rcpt = co_await expect(s, buffer, '2');
        const bool data = co_await expect(s, buffer, '3');
        ok = ok && rcpt && data;
    } else {
        ok = co_await command(s, buffer, kDialogue.mail, '2');
        if (ok) ok = co_await command(s, buffer, kDialogue.rcpt, '2');
        if (ok) ok = co_await command(s, buffer, kDialogue.data, '3');
    }
    if (ok) ok = co_await command(s, buffer, plan.data, '2');
    co_return ok;
}

// AUTH, then messages one after another until the connection has carried --max-messages
// or none remain, then QUIT. The first message was taken by the caller.
template <class Stream>
awaitable<void> carry(Stream& s, std::string& buffer, Plan& plan, bool pipelining) {
    bool ok = co_await command(s, buffer, kDialogue.auth, '2');
    for (int sent = 0; ok;) {
        ok = co_await transaction(s, buffer, plan, pipelining);
        if (!ok) break;
        if (++sent == plan.maxMessages || !plan.Take()) {
            co_await command(s, buffer, kDialogue.quit, '2');
            co_return;
        }
    }
    ++plan.failed;
}

// One kept connection, from its connect to its QUIT or its failure.
awaitable<void> keptConnection(Plan& plan, asio::ssl::context& tls) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const bool connected = co_await connect(socket, plan);
    if (!connected) {
        ++plan.failed;
        co_return;
    }
    std::string buffer;
    bool pipelining = false;
    bool ok = co_await expect(socket, buffer, '2');
    if (ok) ok = co_await hello(socket, buffer, pipelining);
    if (ok && !plan.tls) {
        co_await carry(socket, buffer, plan, pipelining);
        co_return;
    }
    if (ok) ok = co_await command(socket, buffer, kDialogue.startTls, '2');
    if (!ok) {
        ++plan.failed;
        co_return;
    }
    asio::ssl::stream<tcp::socket&> stream(socket, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), plan.host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(plan.host));
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (!hs) ok = co_await hello(stream, buffer, pipelining);
    if (hs || !ok) {
        ++plan.failed;
        co_return;
    }
    co_await carry(stream, buffer, plan, pipelining);
}

awaitable<void> keptLane(Plan& plan, asio::ssl::context& tls) {
    while (plan.Take()) {  // the connection's first message
        co_await keptConnection(plan, tls);
    }
}

awaitable<void> lane(Plan& plan, asio::ssl::context& tls) {
    while (plan.Take()) {
        const bool sent = co_await oneMessage(plan, tls);
        if (!sent) ++plan.failed;
    }
}

std::string buildData() {
    templates::EmailTemplateData data;
    data.FirstName = "Ada";
    data.LastName = "Lovelace";
    data.UserName = "ada";
    data.Email = "ada@example.com";
    data.UserType = "student";
    data.ConfirmationLink = "https://velmora.example/confirm?token=abc";
    auto body = templates::GenerateEmailConfirmationTemplate(data);
    std::string text = "From: no-reply@velmora.local\r\nTo: limit@example.com\r\nSubject: Confirm\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n";
    const std::string html = body ? *body : std::string(22000, 'x');
    bool lineStart = true;
    for (char c : html) {
        if (lineStart && c == '.') text.push_back('.');
        if (c == '\n') text.push_back('\r');
        text.push_back(c);
        lineStart = c == '\n';
    }
    text += "\r\n.\r\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Plan plan;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--host") plan.host = argv[i + 1];
        else if (name == "--port") plan.port = static_cast<unsigned short>(value);
        else if (name == "--messages") plan.messages = value;
        else if (name == "--concurrency") plan.concurrency = value;
        else if (name == "--tls") plan.tls = value != 0;
        else if (name == "--keepalive") plan.keepAlive = value != 0;
        else if (name == "--max-messages") plan.maxMessages = value > 0 ? value : 1;
        else if (name == "--threads") plan.threads = value > 0 ? value : 1;
    }
    plan.data = buildData();
    plan.remaining = plan.messages;

    // Each loop has a TLS context of its own: no OpenSSL state (the verify store's cache
    // among it) is shared between threads.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::unique_ptr<asio::ssl::context>> contexts;
    for (int i = 0; i < plan.threads; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        auto& tls = *contexts.emplace_back(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client));
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
    }
    for (int i = 0; i < plan.concurrency; ++i) {
        const auto loop = static_cast<std::size_t>(i) % loops.size();
        auto& tls = *contexts[loop];
        asio::co_spawn(*loops[loop], plan.keepAlive ? keptLane(plan, tls) : lane(plan, tls), asio::detached);
    }
    // Each loop returns once its lanes find nothing left to send.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&io = *loops[i]] { io.run(); });
    loops.front()->run();
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int failed = plan.failed;
    std::printf("messages %d failed %d seconds %.3f rate %.1f\n", plan.messages, failed, seconds,
                (plan.messages - failed) / seconds);
    return failed == 0 ? 0 : 1;
}
