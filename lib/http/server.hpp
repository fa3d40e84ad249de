#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "http/request.hpp"
#include "io/deadline.hpp"

namespace http {

struct ServerLimits {
    // Connections served at once. When every one is taken, a new connection closes the one
    // that has waited longest without a whole request; when every one is being answered,
    // the new connection is closed at once.
    std::size_t MaxConnections = 64;
    // From the accept to the end of the request's head; then the connection is closed.
    std::chrono::steady_clock::duration RequestTime = std::chrono::seconds(2);
    // From the accept to the last byte of the answer; then the connection is closed.
    std::chrono::steady_clock::duration ExchangeTime = std::chrono::seconds(5);
};

// A small HTTP/1.x server for probes and scrapers, on the caller's executor: one request
// per connection (the answer says "Connection: close"), the head read into a fixed buffer
// of kMaxHeadBytes, at most MaxConnections at a time, each closed after RequestTime
// without a whole request and after ExchangeTime whatever the peer does. Memory therefore
// stays within MaxConnections buffers, however many clients connect or however slowly
// they send; and since a newcomer takes the slot of the connection that has waited
// longest for its request, clients that connect and send nothing (or trickle) cannot keep
// a probe out. The handler runs on the executor and must not block. Every call must come
// from the executor's thread.
class Server : public std::enable_shared_from_this<Server> {
public:
    using Handler = std::function<Response(const Request&)>;

    // Binds `host` (an IP address literal, IPv6 with or without brackets) and `port` and
    // starts accepting. The error names the address: "listen on [::1]:9464: Address already in use".
    static base::Result<std::shared_ptr<Server>> Listen(const asio::any_io_executor& executor, std::string_view host,
                                                        std::uint16_t port, Handler handler, ServerLimits limits = {});

    Server(const asio::any_io_executor& executor, Handler handler, ServerLimits limits);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t Port() const { return port_; }
    std::size_t Connections() const { return peers_.size(); }

    // Stops accepting and closes every open connection.
    void Close();

private:
    struct Peer;
    asio::awaitable<void> accept();
    asio::awaitable<void> serve(std::shared_ptr<Peer> peer);
    bool makeRoom();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pause_;  // after an accept failure such as a full descriptor table
    Handler handler_;
    ServerLimits limits_;
    std::uint16_t port_ = 0;
    std::unordered_set<Peer*> peers_;
    std::uint64_t accepted_ = 0;  // connections accepted so far: the order of Peer::Number
};

}  // namespace http
