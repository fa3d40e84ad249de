#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "amqp/channel.hpp"
#include "amqp/session.hpp"
#include "amqp/tuning.hpp"
#include "base/error.hpp"

namespace amqp {

struct URI;

namespace detail {
class Engine;
}

// What one connection takes from the broker at most.
struct ConnectionLimits {
    // A delivery whose body is larger is read and dropped on the way and handed on with
    // Delivery::Oversized set. When the broker sets no frame-max, it also bounds every
    // frame but body frames (at MaxBodySize plus the frame's overhead, at least 128 KiB);
    // a larger one closes the connection with 501.
    std::uint64_t MaxBodySize = kDefaultMaxBodySize;
};

// One AMQP 0-9-1 connection to a broker, over TCP or TLS (amqps).
//
// Threading rule of this library: a Connection, its Channels and their DeliveryStreams are
// used only from coroutines on the one thread that runs the io_context the connection was
// opened on. The client's own tasks (frame reader, writer, heartbeat keeper) run there too.
// Nothing takes a lock; thousands of tasks may share one connection.
//
// Once open, the connection keeps itself alive with heartbeats whatever its users are doing,
// and counts as lost when the broker stays silent for three half-intervals. When the
// connection closes or is lost, every waiting call fails and every delivery stream ends.
// That holds when one of the client's own tasks fails, too: the connection is then given
// up with 541 and the task's failure as the reason.
class Connection {
public:
    // Opens a connection from an AMQP URI (amqp:// or amqps://, with the query parameters
    // heartbeat, connection_timeout, channel_max, auth_mechanism, cacertfile, certfile,
    // keyfile, server_name_indication). Runs on the calling coroutine's executor. Returns
    // once connection.open-ok has arrived. TCP connect, and then the whole opening from the
    // standing TCP connection to open-ok, each have connection_timeout (default 30 s).
    // Errors: the address parser's; "create TLS config from URI: ..."; the network or TLS
    // layer's message; 403 "SASL could not negotiate a shared mechanism"; 403 "username or
    // password not allowed"; 403 "no access to this vhost"; 503 "unexpected command received".
    static asio::awaitable<base::Result<std::shared_ptr<Connection>>> Open(std::string_view url,
                                                                           std::string_view locale = "en_US",
                                                                           ConnectionLimits limits = {});
    static asio::awaitable<base::Result<std::shared_ptr<Connection>>> Open(const URI& uri,
                                                                           std::string_view locale = "en_US",
                                                                           ConnectionLimits limits = {});

    explicit Connection(std::shared_ptr<detail::Engine> engine);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the lowest free channel number (1 for the first) and waits for channel.open-ok.
    asio::awaitable<base::Result<std::shared_ptr<Channel>>> OpenChannel();

    // connection.close (200, "kthxbai", class and method 0); waits for close-ok, then closes
    // the socket. 504 "channel/connection is not open" when already closed.
    asio::awaitable<base::Status> Close();

    bool IsClosed() const;

    // True between the broker's connection.blocked and connection.unblocked.
    bool IsBlocked() const;

    // `handler` is called at connection.blocked (true, with the broker's reason: a memory
    // or disk alarm) and at connection.unblocked (false). One handler; a later call replaces it.
    void OnBlockedChange(std::function<void(bool blocked, const std::string& reason)> handler);

    const Tuning& Tuned() const;

private:
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace amqp
