#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "io/deadline.hpp"
#include "lookup/resolver.hpp"
#include "smtp/reply.hpp"
#include "smtp/server_address.hpp"

namespace smtp {

// One client connection to an SMTP server, plain or upgraded to TLS, where every
// operation is bounded by a time limit. When a limit expires the socket is closed, the
// pending operation fails with a "timed out" error, and so does every later one: the
// connection is then as good as broken. Errors are classed: Timeout for an expired limit,
// Tls for the handshake and its set-up, Network for every other failure of the socket or
// the resolver, Protocol for a malformed reply.
//
// A failed operation, or a reply that could not be read (too long, malformed), leaves the
// connection broken: every later operation fails with that first failure, and nothing
// more is read from or written to the server.
//
// Operations must not overlap. One io::Deadline serves every limit, so setting a limit for
// each command of the dialogue is a clock read.
class Connection {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    explicit Connection(const asio::any_io_executor& executor);

    // Resolves the server's host (an IP literal needs no lookup) and connects to the first
    // address that accepts. The error names the server by its Name.
    asio::awaitable<base::Status> Connect(const ServerAddress& server, Duration limit);

    asio::awaitable<base::Status> Write(std::string_view bytes, Duration limit);

    // Reads one whole reply. A malformed reply is an error with the parser's text.
    asio::awaitable<base::Result<Reply>> ReadReply(Duration limit);

    // Runs the client TLS handshake with full verification of the chain and of
    // `serverName` (a DNS name, which is also sent as SNI, or an IP literal). Bytes the
    // server sent before the handshake are discarded, never read as if they were secure.
    asio::awaitable<base::Status> StartTls(asio::ssl::context& context, std::string_view serverName,
                                           Duration limit);

    // Ends the connection in order: over TLS our close_notify alert goes out first (the
    // server's own is not waited for, RFC 8446 6.1), written within `limit`; then the
    // socket is closed. On a broken connection it is Close.
    asio::awaitable<void> Shutdown(Duration limit);

    // Closes the socket at once.
    void Close();

private:
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

    void arm(Duration limit, std::string_view what);
    void disarm();
    void expire();
    base::Error failure(const std::error_code& error) const;
    base::Error broke(base::Error error);
    base::Error handshakeFailure(const std::error_code& error);
    base::Status prepareVerification(std::string_view serverName);

    lookup::Resolver resolver_;
    asio::ip::tcp::socket socket_;
    std::optional<TlsStream> tls_;
    io::Deadline deadline_;
    Duration limit_{};
    std::string_view what_;  // what the running limit bounds, for the error text; a literal
    std::optional<base::Error> expired_;
    std::optional<base::Error> broken_;  // the first failure; every later operation fails with it
    std::string input_;
};

}  // namespace smtp
