#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "amqp/error.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"

namespace amqp::detail {

// The byte stream under a connection: plain TCP, or TLS over TCP for amqps.
class Transport {
public:
    explicit Transport(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Wraps the socket in TLS and runs the client handshake, verifying the broker's
    // certificate against `serverName` (also sent as SNI unless it is an IP address).
    // On failure the socket is closed.
    asio::awaitable<base::Status> StartTls(std::unique_ptr<asio::ssl::context> context, const std::string& serverName);

    asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& error);
    asio::awaitable<void> WriteAll(asio::const_buffer bytes, std::error_code& error);

    // Closes the socket; operations pending on it finish with an error.
    void Close();

    asio::any_io_executor Executor();

private:
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

    std::unique_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
    std::variant<asio::ip::tcp::socket, TlsStream> stream_;
};

// How the connection's I/O failures read: code 501 with the system's text, "EOF" when the
// broker closed the socket.
Error IoError(const std::error_code& error);

// Resolves host and connects to the first address that answers, within `timeout`.
// Errors read "connect to host:port: <the system's message>".
asio::awaitable<base::Result<asio::ip::tcp::socket>> ConnectTcp(const std::string& host, int port,
                                                                std::chrono::milliseconds timeout);

}  // namespace amqp::detail
