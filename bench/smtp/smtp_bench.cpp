// Client-side cost of submitting one message with a 22 KB HTML body: the dialogue logic
// and the DATA encoding alone, and the whole submission over loopback to a minimal sink.
#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "smtp/client.hpp"
#include "smtp/data_encoder.hpp"
#include "smtp/session.hpp"

namespace {

std::string htmlBody() {
    std::string body = "<!DOCTYPE html>\n<html>\n<body>\n";
    while (body.size() < 22 * 1024) {
        body.append("  <p style=\"margin:0 0 12px\">Please confirm your address to finish signing up.</p>\n");
    }
    body.append("</body>\n</html>\n");
    return body;
}

const std::string kHeader =
    "From: no-reply@velmora.test\r\nTo: ann@y.test\r\nSubject: Confirm\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=\"UTF-8\"\r\n\r\n";
const std::string kBody = htmlBody();

// The body with its lines ended in CR LF, as a quoted-printable body comes: nothing to
// change but the final dot.
std::string crLfLines(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

void BM_DataEncoding(benchmark::State& state, const std::string& body) {
    const std::array<std::string_view, 2> message = {kHeader, body};
    for (auto _ : state) benchmark::DoNotOptimize(smtp::EncodeData(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kHeader.size() + body.size())));
}
BENCHMARK_CAPTURE(BM_DataEncoding, lf_lines, kBody);
BENCHMARK_CAPTURE(BM_DataEncoding, crlf_lines, crLfLines(kBody));

// The replies a server gives, in wire form, in the order the session asks for them.
const std::array<std::string_view, 8> kReplies = {
    "220 mx ready\r\n",      "250-mx\r\n250-8BITMIME\r\n250-SIZE 35882577\r\n250 AUTH PLAIN LOGIN\r\n",
    "235 2.7.0 ok\r\n",       "250 2.1.0 ok\r\n",
    "250 2.1.5 ok\r\n",       "354 go ahead\r\n",
    "250 2.0.0 queued\r\n",   "221 2.0.0 bye\r\n",
};

void BM_SessionWithCannedReplies(benchmark::State& state) {
    const std::array<std::string_view, 2> message = {kHeader, kBody};
    const std::array<std::string_view, 1> recipients = {"ann@y.test"};
    const smtp::Submission submission{{"localhost", 25, "localhost:25"}, {"", "user", "pass", "localhost"},
                                      "no-reply@velmora.test",
                                      recipients, message};
    std::size_t written = 0;
    for (auto _ : state) {
        smtp::Session session(submission);
        session.Begin();
        smtp::Action action = session.OnConnected({});
        for (std::string_view wire : kReplies) {
            // The driver encodes the message when the session asks for the data.
            written += action.Kind == smtp::ActionKind::SendData ? smtp::EncodeData(action.Message).size()
                                                                   : action.Bytes.size();
            action = session.OnReply(smtp::ScanReply(wire).Reply);
        }
        if (action.Kind != smtp::ActionKind::Finish || !action.Result) state.SkipWithError("dialogue failed");
    }
    benchmark::DoNotOptimize(written);
}
BENCHMARK(BM_SessionWithCannedReplies);

// Answers every command at once with the canned reply; takes the data up to the final dot.
asio::awaitable<void> sink(asio::ip::tcp::socket socket) {
    std::string buffer;
    std::array<char, 64 * 1024> chunk;
    std::error_code error;
    auto reply = [&](std::string_view text) -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
    };
    co_await reply(kReplies[0]);
    bool inData = false;
    std::size_t next = 1;
    while (!error && next < kReplies.size()) {
        const std::size_t end = inData ? buffer.find("\r\n.\r\n") : buffer.find("\r\n");
        if (end == std::string::npos) {
            const std::size_t size =
                co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
            buffer.append(chunk.data(), size);
            continue;
        }
        buffer.erase(0, end + (inData ? 5 : 2));
        inData = next == 5;  // after the 354
        co_await reply(kReplies[next++]);
    }
}

asio::awaitable<void> acceptOne(asio::ip::tcp::acceptor& acceptor) {
    std::error_code error;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await sink(std::move(socket));
}

void BM_LoopbackSubmission(benchmark::State& state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    const std::array<std::string_view, 2> message = {kHeader, kBody};
    const std::array<std::string_view, 1> recipients = {"ann@y.test"};
    const smtp::Submission submission{{"127.0.0.1", acceptor.local_endpoint().port(), address},
                                      {"", "user", "pass", "127.0.0.1"},
                                      "no-reply@velmora.test",
                                      recipients, message};
    for (auto _ : state) {
        std::optional<base::Status> result;
        asio::co_spawn(io, acceptOne(acceptor), asio::detached);
        asio::co_spawn(io, smtp::SendMail(submission),
                       [&](std::exception_ptr, base::Status status) { result = std::move(status); });
        io.restart();
        io.run();
        if (!result || !*result) state.SkipWithError("submission failed");
    }
}
BENCHMARK(BM_LoopbackSubmission)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
