#include "smtp/connection.hpp"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>


namespace smtp {
namespace {

constexpr std::size_t kReadSize = 512;

std::string describe(Connection::Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

base::Error tlsError(std::string text) { return base::Error(std::move(text), base::ErrorClass::Tls); }

}  // namespace

Connection::Connection(const asio::any_io_executor& executor)
    : resolver_(executor), socket_(executor), deadline_(executor, [this] { expire(); }) {}

void Connection::arm(Duration limit, std::string_view what) {
    limit_ = limit;
    what_ = what;
    deadline_.Arm(limit);
}

void Connection::disarm() { deadline_.Disarm(); }

void Connection::expire() {
    std::string text = "smtp: timed out after ";
    text.append(describe(limit_)).append(" ").append(what_);
    expired_ = base::Error(std::move(text), base::ErrorClass::Timeout);
    if (!broken_) broken_ = expired_;
    resolver_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

base::Error Connection::failure(const std::error_code& error) const {
    if (expired_) return *expired_;
    return base::Error(error.message(), base::ErrorClass::Network);
}

base::Error Connection::broke(base::Error error) {
    if (!broken_) broken_ = error;
    return error;
}

// The endpoint named by an IP literal, which needs no resolver (and so no hop to the
// resolver's thread).
static std::optional<asio::ip::tcp::endpoint> literalEndpoint(const ServerAddress& server) {
    std::error_code notLiteral;
    const auto address = asio::ip::make_address(std::string(server.Host), notLiteral);
    if (notLiteral) return std::nullopt;
    return asio::ip::tcp::endpoint(address, server.Port);
}

asio::awaitable<base::Status> Connection::Connect(const ServerAddress& server, Duration limit) {
    arm(limit, "connecting");
    std::error_code error;
    if (const auto endpoint = literalEndpoint(server)) {
        co_await socket_.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, error));
    } else {
        const auto endpoints = co_await resolver_.async_resolve(server.Host, std::to_string(server.Port),
                                                                asio::redirect_error(asio::use_awaitable, error));
        if (!error) co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, error));
    }
    disarm();
    if (expired_) co_return base::Fail(broke(*expired_));
    // Named as the broker's connect errors are: which server refused is the first question.
    if (error) {
        co_return base::Fail(broke(
            base::Error("connect to " + std::string(server.Name) + ": " + error.message(), base::ErrorClass::Network)));
    }
    // A message longer than one block goes out in several writes, the last one small;
    // without this, it would wait for the server's delayed acknowledgement of the one
    // before (tens of milliseconds).
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    co_return base::Status();
}

asio::awaitable<base::Status> Connection::Write(std::string_view bytes, Duration limit) {
    if (broken_) co_return base::Fail(*broken_);
    arm(limit, "writing to the server");
    std::error_code error;
    const auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (tls_) {
        co_await asio::async_write(*tls_, buffer, asio::redirect_error(asio::use_awaitable, error));
    } else {
        co_await asio::async_write(socket_, buffer, asio::redirect_error(asio::use_awaitable, error));
    }
    disarm();
    if (error || expired_) co_return base::Fail(broke(failure(error)));
    co_return base::Status();
}

asio::awaitable<base::Result<Reply>> Connection::ReadReply(Duration limit) {
    if (broken_) co_return base::Fail(*broken_);
    arm(limit, "waiting for the server's reply");
    for (;;) {
        ReplyScan scan = ScanReply(input_);
        if (scan.Consumed != 0) {
            disarm();
            input_.erase(0, scan.Consumed);
            // What follows a reply that could not be read is no reply of its own.
            if (!scan.Reply) co_return base::Fail(broke(scan.Reply.error()));
            co_return std::move(scan.Reply);
        }
        // Straight into the input, which keeps its capacity: replies are short, and a
        // buffer per read would sit in every waiting worker's frame.
        const std::size_t kept = input_.size();
        input_.resize(kept + kReadSize);
        const auto space = asio::buffer(input_.data() + kept, kReadSize);
        std::error_code error;
        std::size_t size = 0;
        if (tls_) {
            size = co_await tls_->async_read_some(space, asio::redirect_error(asio::use_awaitable, error));
        } else {
            size = co_await socket_.async_read_some(space, asio::redirect_error(asio::use_awaitable, error));
        }
        input_.resize(kept + size);
        if (error || expired_) {
            disarm();
            co_return base::Fail(broke(failure(error)));
        }
    }
}

base::Status Connection::prepareVerification(std::string_view serverName) {
    // An empty name would switch host name checking off.
    if (serverName.empty()) return base::Fail(tlsError("tls: no server name to verify the certificate against"));
    SSL* ssl = tls_->native_handle();
    const std::string name(serverName);
    std::error_code notAnAddress;
    asio::ip::make_address(name, notAnAddress);
    if (!notAnAddress) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            return base::Fail(tlsError("tls: cannot set the expected server address"));
        }
        return {};
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return base::Fail(tlsError("tls: cannot set the expected server name"));
    }
    return {};
}

base::Error Connection::handshakeFailure(const std::error_code& error) {
    if (expired_) return *expired_;
    std::string text = "tls: ";
    text.append(error.message());
    const long verify = SSL_get_verify_result(tls_->native_handle());
    if (verify != X509_V_OK) text.append(": ").append(X509_verify_cert_error_string(verify));
    return tlsError(std::move(text));
}

asio::awaitable<base::Status> Connection::StartTls(asio::ssl::context& context, std::string_view serverName,
                                                   Duration limit) {
    if (broken_) co_return base::Fail(*broken_);
    input_.clear();
    tls_.emplace(socket_, context);
    if (auto ready = prepareVerification(serverName); !ready) co_return base::Fail(broke(ready.error()));
    arm(limit, "in the TLS handshake");
    std::error_code error;
    co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
    disarm();
    if (error || expired_) co_return base::Fail(broke(handshakeFailure(error)));
    co_return base::Status();
}

asio::awaitable<void> Connection::Shutdown(Duration limit) {
    if (tls_ && !broken_) {
        // Marked as if the server's close_notify had come: SSL_shutdown then writes ours and
        // is done, rather than read on for the server's.
        SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
        arm(limit, "closing TLS");
        std::error_code ignored;  // a server that has already gone misses nothing
        co_await tls_->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        disarm();
    }
    Close();
}

void Connection::Close() {
    deadline_.Cancel();
    resolver_.cancel();
    // Closing sends the FIN by itself; the server has said goodbye, or is being left.
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace smtp
