#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include "amqp/transport.hpp"
#include "amqp/tuning.hpp"
#include "amqp/uri.hpp"
#include "base/error.hpp"

namespace amqp::detail {

// A connection whose opening handshake is done, ready to be run (see Engine).
struct Opened {
    std::unique_ptr<Transport> Stream;
    Tuning Tuned;
    std::string Unread;  // bytes read with open-ok that belong to the running connection
};

// The opening over a standing TCP connection: the TLS handshake when `tls` is set, then
// protocol header, start / start-ok, tune / tune-ok, open / open-ok, all within the
// address's connection timeout. On failure the socket is closed. It keeps no state
// between calls, so a reconnection calls it again for each new socket.
asio::awaitable<base::Result<Opened>> RunOpening(asio::ip::tcp::socket socket,
                                                 std::unique_ptr<asio::ssl::context> tls, const URI& uri,
                                                 std::string_view locale);

// The TLS set-up the address asks for (nullptr for amqp://), then a TCP connection within
// the connection timeout, then RunOpening.
asio::awaitable<base::Result<Opened>> Dial(const URI& uri, std::string_view locale);

}  // namespace amqp::detail
