#pragma once

// The broker's side of one connection, played by a test over a real loopback socket: for
// what only a running connection can show. Used by the driver's tests and the consumer's.
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include "amqp/frame.hpp"
#include "amqp/method.hpp"
#include "wire_helpers.hpp"

namespace amqp::test {

inline std::string wire(std::uint16_t channel, const Method& method) {
    auto frame = EncodeMethodFrame(channel, method, 0);
    EXPECT_TRUE(frame);
    return frame ? *frame : std::string();
}

// The broker's side of one connection, played by the test.
class ScriptedBroker {
public:
    explicit ScriptedBroker(asio::ip::tcp::socket socket) : socket_(std::move(socket)), reader_(0) {}

    // The next method we were sent; heartbeats and the content frames of a publish are
    // counted and skipped.
    asio::awaitable<std::optional<Sent>> Next() {
        while (true) {
            if (reader_.HasFrame()) {
                const Frame frame = reader_.TakeFrame();
                if (frame.Type == FrameType::Heartbeat) {
                    ++heartbeats;
                    continue;
                }
                if (frame.Type == FrameType::Header || frame.Type == FrameType::Body) {
                    ++contentFrames;
                    continue;
                }
                auto method = DecodeMethod(frame.Payload);
                if (!method) co_return std::nullopt;
                co_return Sent{frame.Channel, std::move(*method)};
            }
            if (pending_.empty()) {
                std::error_code error;
                char buffer[4096];
                const std::size_t n =
                    co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
                if (error) co_return std::nullopt;
                pending_.assign(buffer, n);
            }
            auto used = reader_.Consume(pending_);
            if (!used) co_return std::nullopt;
            pending_.erase(0, *used);
        }
    }

    asio::awaitable<void> Say(const std::string& bytes) {
        std::error_code error;
        co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    }

    // Protocol header, start, tune with `heartbeat` and `frameMax`, open-ok.
    asio::awaitable<bool> Open(std::uint16_t heartbeat, std::uint32_t frameMax = 131072) {
        char header[8];
        std::error_code error;
        co_await asio::async_read(socket_, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return false;
        // No temporaries inside co_await operands: with g++ 12 one here was destroyed twice.
        const std::string start = wire(0, method::ConnectionStart{.Mechanisms = "PLAIN", .Locales = "en_US"});
        co_await Say(start);
        if (!co_await expect<method::ConnectionStartOk>()) co_return false;
        const std::string tune = wire(0, method::ConnectionTune{.ChannelMax = 0, .FrameMax = frameMax, .Heartbeat = heartbeat});
        co_await Say(tune);
        if (!co_await expect<method::ConnectionTuneOk>() || !co_await expect<method::ConnectionOpen>()) co_return false;
        const std::string openOk = wire(0, method::ConnectionOpenOk{});
        co_await Say(openOk);
        co_return true;
    }

    // Open(heartbeat, frameMax), then channel 1 opened.
    asio::awaitable<bool> OpenWithChannel(std::uint16_t heartbeat = 0, std::uint32_t frameMax = 131072) {
        if (!co_await Open(heartbeat, frameMax) || !co_await expect<method::ChannelOpen>()) co_return false;
        const std::string channelOpenOk = wire(1, method::ChannelOpenOk{});
        co_await Say(channelOpenOk);
        co_return true;
    }

    // The tag of the basic.consume that must come next; empty, with a failure, otherwise.
    asio::awaitable<std::string> ConsumerTag() {
        auto consume = co_await Next();
        EXPECT_TRUE(consume && std::holds_alternative<method::BasicConsume>(consume->Message));
        if (!consume || !std::holds_alternative<method::BasicConsume>(consume->Message)) co_return std::string();
        co_return std::get<method::BasicConsume>(consume->Message).ConsumerTag;
    }

    template <class T>
    asio::awaitable<bool> expect() {
        auto sent = co_await Next();
        co_return sent && std::holds_alternative<T>(sent->Message);
    }

    void Hangup() {
        std::error_code ignored;
        socket_.close(ignored);
    }

    int heartbeats = 0;
    int contentFrames = 0;

private:
    asio::ip::tcp::socket socket_;
    FrameReader reader_;
    std::string pending_;
};

}  // namespace amqp::test
