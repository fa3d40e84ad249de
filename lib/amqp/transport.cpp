#include "amqp/transport.hpp"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/host_port.hpp"
#include "io/deadline.hpp"
#include "lookup/resolver.hpp"

namespace amqp::detail {
namespace {

auto awaitWith(std::error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

bool isIpAddress(const std::string& name) {
    std::error_code error;
    (void)asio::ip::make_address(name, error);
    return !error;
}

}  // namespace

asio::awaitable<base::Status> Transport::StartTls(std::unique_ptr<asio::ssl::context> context,
                                                  const std::string& serverName) {
    context_ = std::move(context);
    // Moved out first: emplace destroys the plain socket before building the TLS stream.
    asio::ip::tcp::socket socket = std::move(std::get<asio::ip::tcp::socket>(stream_));
    TlsStream& tls = stream_.emplace<TlsStream>(std::move(socket), *context_);
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(serverName));
    if (!isIpAddress(serverName)) SSL_set_tlsext_host_name(tls.native_handle(), serverName.c_str());
    std::error_code error;
    co_await tls.async_handshake(asio::ssl::stream_base::client, awaitWith(error));
    if (error) {
        Close();
        co_return base::Fail("TLS handshake with " + serverName + ": " + error.message());
    }
    co_return base::Status{};
}

asio::awaitable<std::size_t> Transport::ReadSome(asio::mutable_buffer buffer, std::error_code& error) {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) co_return co_await tls->async_read_some(buffer, awaitWith(error));
    co_return co_await std::get<asio::ip::tcp::socket>(stream_).async_read_some(buffer, awaitWith(error));
}

asio::awaitable<void> Transport::WriteAll(asio::const_buffer bytes, std::error_code& error) {
    if (auto* tls = std::get_if<TlsStream>(&stream_))
        co_await asio::async_write(*tls, bytes, awaitWith(error));
    else
        co_await asio::async_write(std::get<asio::ip::tcp::socket>(stream_), bytes, awaitWith(error));
}

asio::any_io_executor Transport::Executor() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->get_executor();
    return std::get<asio::ip::tcp::socket>(stream_).get_executor();
}

Error IoError(const std::error_code& error) {
    if (error == asio::error::eof) return Error{kFrameError, "EOF"};
    return Error{kFrameError, error.message()};
}

void Transport::Close() {
    std::error_code ignored;
    if (auto* tls = std::get_if<TlsStream>(&stream_))
        tls->lowest_layer().close(ignored);
    else
        std::get<asio::ip::tcp::socket>(stream_).close(ignored);
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> ConnectTcp(const std::string& host, int port,
                                                                std::chrono::milliseconds timeout) {
    const auto executor = co_await asio::this_coro::executor;
    struct Attempt {
        explicit Attempt(const asio::any_io_executor& executor) : Resolver(executor), Socket(executor) {}
        lookup::Resolver Resolver;
        asio::ip::tcp::socket Socket;
    };
    auto attempt = std::make_shared<Attempt>(executor);
    io::Deadline deadline(executor, timeout, [weak = std::weak_ptr<Attempt>(attempt)] {
        if (const auto live = weak.lock()) {
            live->Resolver.cancel();
            std::error_code ignored;
            live->Socket.close(ignored);
        }
    });
    std::error_code error;
    const auto endpoints = co_await attempt->Resolver.async_resolve(host, std::to_string(port), awaitWith(error));
    if (!error) co_await asio::async_connect(attempt->Socket, endpoints, awaitWith(error));
    deadline.Cancel();
    if (deadline.Expired()) error = asio::error::timed_out;
    if (error) co_return base::Fail("connect to " + base::JoinHostPort(host, std::to_string(port)) + ": " + error.message());
    co_return std::move(attempt->Socket);
}

}  // namespace amqp::detail
