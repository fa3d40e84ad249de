#include "http/server.hpp"

#include <array>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace http {
namespace {

// A task that throws has met something the process cannot survive (memory exhausted).
void rethrowFailure(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

std::string describe(std::string_view host, std::uint16_t port) {
    std::string text;
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
        text.append("[").append(host).append("]");
    } else {
        text.append(host);
    }
    return text.append(":").append(std::to_string(port));
}

}  // namespace

// One connection: its socket, closed when its time is up, and the buffer of its request's head.
struct Server::Peer {
    Peer(asio::ip::tcp::socket socket, std::uint64_t number, std::chrono::steady_clock::duration limit)
        : Socket(std::move(socket)), Number(number), Deadline(Socket.get_executor(), limit, [this] {
              std::error_code ignored;
              Socket.close(ignored);
          }) {}
    asio::ip::tcp::socket Socket;
    std::uint64_t Number;           // in the order of acceptance
    std::chrono::steady_clock::time_point Accepted = std::chrono::steady_clock::now();
    bool Answering = false;         // its request's head is whole
    io::Deadline Deadline;  // after Socket: gone before it
    std::array<char, kMaxHeadBytes> Head{};
};

Server::Server(const asio::any_io_executor& executor, Handler handler, ServerLimits limits)
    : acceptor_(executor), pause_(executor), handler_(std::move(handler)), limits_(limits) {}

base::Result<std::shared_ptr<Server>> Server::Listen(const asio::any_io_executor& executor, std::string_view host,
                                                     std::uint16_t port, Handler handler, ServerLimits limits) {
    const std::string where = describe(host, port);
    std::string_view literal = host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    std::error_code fault;
    const asio::ip::address address = asio::ip::make_address(std::string(literal), fault);
    if (fault) return base::Fail("listen on " + where + ": not an IP address");

    auto server = std::make_shared<Server>(executor, std::move(handler), limits);
    const asio::ip::tcp::endpoint endpoint(address, port);
    asio::ip::tcp::acceptor& acceptor = server->acceptor_;
    acceptor.open(endpoint.protocol(), fault);
    if (!fault) acceptor.set_option(asio::socket_base::reuse_address(true), fault);
    if (!fault) acceptor.bind(endpoint, fault);
    if (!fault) acceptor.listen(asio::socket_base::max_listen_connections, fault);
    if (!fault) server->port_ = acceptor.local_endpoint(fault).port();
    if (fault) return base::Fail("listen on " + where + ": " + fault.message());
    asio::co_spawn(executor, server->accept(), rethrowFailure);
    return server;
}

void Server::Close() {
    std::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    for (Peer* peer : peers_) peer->Socket.close(ignored);
}

asio::awaitable<void> Server::accept() {
    const auto self = shared_from_this();
    while (acceptor_.is_open()) {
        std::error_code fault;
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, fault));
        if (fault == asio::error::operation_aborted || !acceptor_.is_open()) break;
        if (fault) {
            // Out of descriptors, most likely: try again shortly rather than spin.
            pause_.expires_after(std::chrono::milliseconds(100));
            co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, fault));
            continue;
        }
        if (peers_.size() >= limits_.MaxConnections && !makeRoom()) {
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto peer = std::make_shared<Peer>(std::move(socket), accepted_++, limits_.RequestTime);
        peers_.insert(peer.get());
        asio::co_spawn(acceptor_.get_executor(), serve(std::move(peer)), rethrowFailure);
    }
}

// Closes the connection that has waited longest without a whole request, and frees its
// slot at once; false when every connection is being answered.
bool Server::makeRoom() {
    Peer* oldest = nullptr;
    for (Peer* peer : peers_) {
        if (!peer->Answering && (oldest == nullptr || peer->Number < oldest->Number)) oldest = peer;
    }
    if (oldest == nullptr) return false;
    std::error_code ignored;
    oldest->Socket.close(ignored);
    peers_.erase(oldest);
    return true;
}

asio::awaitable<void> Server::serve(std::shared_ptr<Peer> peer) {
    const auto self = shared_from_this();
    std::size_t used = 0;
    Parsed parsed;
    while (parsed.State == Parsed::Progress::NeedMore && used < peer->Head.size()) {
        std::error_code fault;
        const std::size_t read = co_await peer->Socket.async_read_some(
            asio::buffer(peer->Head.data() + used, peer->Head.size() - used), asio::redirect_error(asio::use_awaitable, fault));
        if (fault) break;
        used += read;
        parsed = ParseRequest(std::string_view(peer->Head.data(), used));
    }
    if (parsed.State != Parsed::Progress::NeedMore) {
        peer->Answering = true;
        peer->Deadline.Arm(peer->Accepted + limits_.ExchangeTime - std::chrono::steady_clock::now());
        const bool complete = parsed.State == Parsed::Progress::Complete;
        const Response response = complete ? handler_(parsed.Request) : RefusalResponse(parsed);
        const std::string bytes = FormatResponse(response, complete && parsed.Request.Method == Method::Head);
        std::error_code ignored;
        co_await asio::async_write(peer->Socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
        peer->Socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    std::error_code ignored;
    peer->Socket.close(ignored);
    peer->Deadline.Cancel();
    peers_.erase(peer.get());
}

}  // namespace http
