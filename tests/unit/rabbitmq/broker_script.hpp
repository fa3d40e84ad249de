#pragma once

// The broker's side of a consumer's start and its deliveries, for the scripted broker of
// the AMQP tests: what the consumer tests of this folder share.
#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "../amqp/scripted_broker.hpp"
#include "amqp/content_header.hpp"

namespace rabbitmq::test {

using namespace amqp::method;
using amqp::test::ScriptedBroker;
using amqp::test::wire;

// basic.deliver with its header and body, as one write.
inline std::string delivery(const std::string& consumerTag, std::uint64_t tag, const std::string& body) {
    const auto header = amqp::EncodeContentHeader(amqp::ContentHeader{60, body.size(), {}});
    EXPECT_TRUE(header);
    return wire(1, BasicDeliver{.ConsumerTag = consumerTag, .DeliveryTag = tag, .RoutingKey = "q"}) +
           amqp::EncodeFrame(amqp::FrameType::Header, 1, header ? *header : std::string()) +
           amqp::EncodeFrame(amqp::FrameType::Body, 1, body);
}

// The broker's half of OpenLink and Consume: the queue declarations (with retries on, the
// delay and failed queues too), the prefetch, confirm mode when asked for, the consumer.
// Returns the consumer's tag, empty after a failure.
inline asio::awaitable<std::string> takeConsumer(ScriptedBroker& broker, bool* confirming = nullptr) {
    EXPECT_TRUE(co_await broker.OpenWithChannel());
    while (true) {
        auto sent = co_await broker.Next();
        EXPECT_TRUE(sent) << "the client hung up before consuming";
        if (!sent) co_return std::string();
        std::string answer;
        if (const auto* declare = std::get_if<QueueDeclare>(&sent->Message)) {
            answer = wire(1, QueueDeclareOk{.Queue = declare->Queue});
        } else if (std::holds_alternative<BasicQos>(sent->Message)) {
            answer = wire(1, BasicQosOk{});
        } else if (std::holds_alternative<ConfirmSelect>(sent->Message)) {
            if (confirming) *confirming = true;
            answer = wire(1, ConfirmSelectOk{});
        } else if (const auto* consume = std::get_if<BasicConsume>(&sent->Message)) {
            const std::string tag = consume->ConsumerTag;
            answer = wire(1, BasicConsumeOk{.ConsumerTag = tag});
            co_await broker.Say(answer);
            co_return tag;
        } else {
            ADD_FAILURE() << "unexpected method before basic.consume";
            co_return std::string();
        }
        co_await broker.Say(answer);
    }
}

}  // namespace rabbitmq::test
