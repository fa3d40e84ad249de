#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "amqp/byte_reader.hpp"
#include "amqp/byte_writer.hpp"
#include "amqp/delivery.hpp"
#include "amqp/table.hpp"
#include "amqp/error.hpp"

// The methods this client sends and receives, each with its class and method number and
// its fields in wire order. Reserved fields are not members: they are written as the
// protocol requires and skipped when read.
namespace amqp::method {

#define AMQP_METHOD_ID(classId, methodId)              \
    static constexpr std::uint16_t ClassId = classId;  \
    static constexpr std::uint16_t MethodId = methodId

struct ConnectionStart {
    AMQP_METHOD_ID(10, 10);
    std::uint8_t VersionMajor = 0;
    std::uint8_t VersionMinor = 9;
    Table ServerProperties{};
    std::string Mechanisms{};  // space-separated
    std::string Locales{};     // space-separated
    void Write(ByteWriter& out) const;
    static ConnectionStart Read(ByteReader& in);
    friend bool operator==(const ConnectionStart&, const ConnectionStart&) = default;
};

struct ConnectionStartOk {
    AMQP_METHOD_ID(10, 11);
    Table ClientProperties{};
    std::string Mechanism{};
    std::string Response{};
    std::string Locale{};
    void Write(ByteWriter& out) const;
    static ConnectionStartOk Read(ByteReader& in);
    friend bool operator==(const ConnectionStartOk&, const ConnectionStartOk&) = default;
};

struct ConnectionTune {
    AMQP_METHOD_ID(10, 30);
    std::uint16_t ChannelMax = 0;
    std::uint32_t FrameMax = 0;
    std::uint16_t Heartbeat = 0;
    void Write(ByteWriter& out) const;
    static ConnectionTune Read(ByteReader& in);
    friend bool operator==(const ConnectionTune&, const ConnectionTune&) = default;
};

struct ConnectionTuneOk {
    AMQP_METHOD_ID(10, 31);
    std::uint16_t ChannelMax = 0;
    std::uint32_t FrameMax = 0;
    std::uint16_t Heartbeat = 0;
    void Write(ByteWriter& out) const;
    static ConnectionTuneOk Read(ByteReader& in);
    friend bool operator==(const ConnectionTuneOk&, const ConnectionTuneOk&) = default;
};

struct ConnectionOpen {
    AMQP_METHOD_ID(10, 40);
    std::string VirtualHost{};
    void Write(ByteWriter& out) const;
    static ConnectionOpen Read(ByteReader& in);
    friend bool operator==(const ConnectionOpen&, const ConnectionOpen&) = default;
};

struct ConnectionOpenOk {
    AMQP_METHOD_ID(10, 41);
    void Write(ByteWriter& out) const;
    static ConnectionOpenOk Read(ByteReader& in);
    friend bool operator==(const ConnectionOpenOk&, const ConnectionOpenOk&) = default;
};

struct ConnectionClose {
    AMQP_METHOD_ID(10, 50);
    std::uint16_t ReplyCode = 0;
    std::string ReplyText{};
    std::uint16_t FailingClassId = 0;
    std::uint16_t FailingMethodId = 0;
    void Write(ByteWriter& out) const;
    static ConnectionClose Read(ByteReader& in);
    friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};

struct ConnectionCloseOk {
    AMQP_METHOD_ID(10, 51);
    void Write(ByteWriter&) const {}
    static ConnectionCloseOk Read(ByteReader&) { return {}; }
    friend bool operator==(const ConnectionCloseOk&, const ConnectionCloseOk&) = default;
};

struct ConnectionBlocked {
    AMQP_METHOD_ID(10, 60);
    std::string Reason{};
    void Write(ByteWriter& out) const;
    static ConnectionBlocked Read(ByteReader& in);
    friend bool operator==(const ConnectionBlocked&, const ConnectionBlocked&) = default;
};

struct ConnectionUnblocked {
    AMQP_METHOD_ID(10, 61);
    void Write(ByteWriter&) const {}
    static ConnectionUnblocked Read(ByteReader&) { return {}; }
    friend bool operator==(const ConnectionUnblocked&, const ConnectionUnblocked&) = default;
};

struct ChannelOpen {
    AMQP_METHOD_ID(20, 10);
    void Write(ByteWriter& out) const;
    static ChannelOpen Read(ByteReader& in);
    friend bool operator==(const ChannelOpen&, const ChannelOpen&) = default;
};

struct ChannelOpenOk {
    AMQP_METHOD_ID(20, 11);
    void Write(ByteWriter& out) const;
    static ChannelOpenOk Read(ByteReader& in);
    friend bool operator==(const ChannelOpenOk&, const ChannelOpenOk&) = default;
};

struct ChannelClose {
    AMQP_METHOD_ID(20, 40);
    std::uint16_t ReplyCode = 0;
    std::string ReplyText{};
    std::uint16_t FailingClassId = 0;
    std::uint16_t FailingMethodId = 0;
    void Write(ByteWriter& out) const;
    static ChannelClose Read(ByteReader& in);
    friend bool operator==(const ChannelClose&, const ChannelClose&) = default;
};

struct ChannelCloseOk {
    AMQP_METHOD_ID(20, 41);
    void Write(ByteWriter&) const {}
    static ChannelCloseOk Read(ByteReader&) { return {}; }
    friend bool operator==(const ChannelCloseOk&, const ChannelCloseOk&) = default;
};

struct QueueDeclare {
    AMQP_METHOD_ID(50, 10);
    std::string Queue{};
    bool Passive = false;
    bool Durable = false;
    bool Exclusive = false;
    bool AutoDelete = false;
    bool NoWait = false;
    Table Arguments{};
    void Write(ByteWriter& out) const;
    static QueueDeclare Read(ByteReader& in);
    friend bool operator==(const QueueDeclare&, const QueueDeclare&) = default;
};

struct QueueDeclareOk {
    AMQP_METHOD_ID(50, 11);
    std::string Queue{};
    std::uint32_t MessageCount = 0;
    std::uint32_t ConsumerCount = 0;
    void Write(ByteWriter& out) const;
    static QueueDeclareOk Read(ByteReader& in);
    friend bool operator==(const QueueDeclareOk&, const QueueDeclareOk&) = default;
};

struct BasicQos {
    AMQP_METHOD_ID(60, 10);
    std::uint32_t PrefetchSize = 0;
    std::uint16_t PrefetchCount = 0;
    bool Global = false;
    void Write(ByteWriter& out) const;
    static BasicQos Read(ByteReader& in);
    friend bool operator==(const BasicQos&, const BasicQos&) = default;
};

struct BasicQosOk {
    AMQP_METHOD_ID(60, 11);
    void Write(ByteWriter&) const {}
    static BasicQosOk Read(ByteReader&) { return {}; }
    friend bool operator==(const BasicQosOk&, const BasicQosOk&) = default;
};

struct BasicConsume {
    AMQP_METHOD_ID(60, 20);
    std::string Queue{};
    std::string ConsumerTag{};
    bool NoLocal = false;
    bool NoAck = false;
    bool Exclusive = false;
    bool NoWait = false;
    Table Arguments{};
    void Write(ByteWriter& out) const;
    static BasicConsume Read(ByteReader& in);
    friend bool operator==(const BasicConsume&, const BasicConsume&) = default;
};

struct BasicConsumeOk {
    AMQP_METHOD_ID(60, 21);
    std::string ConsumerTag{};
    void Write(ByteWriter& out) const;
    static BasicConsumeOk Read(ByteReader& in);
    friend bool operator==(const BasicConsumeOk&, const BasicConsumeOk&) = default;
};

struct BasicCancel {
    AMQP_METHOD_ID(60, 30);
    std::string ConsumerTag{};
    bool NoWait = false;
    void Write(ByteWriter& out) const;
    static BasicCancel Read(ByteReader& in);
    friend bool operator==(const BasicCancel&, const BasicCancel&) = default;
};

struct BasicCancelOk {
    AMQP_METHOD_ID(60, 31);
    std::string ConsumerTag{};
    void Write(ByteWriter& out) const;
    static BasicCancelOk Read(ByteReader& in);
    friend bool operator==(const BasicCancelOk&, const BasicCancelOk&) = default;
};

struct BasicPublish {
    AMQP_METHOD_ID(60, 40);
    std::string Exchange{};
    std::string RoutingKey{};
    bool Mandatory = false;  // an unroutable message comes back with basic.return
    bool Immediate = false;
    void Write(ByteWriter& out) const;
    static BasicPublish Read(ByteReader& in);
    friend bool operator==(const BasicPublish&, const BasicPublish&) = default;
};

// A mandatory message that no queue took; its content header and body follow.
struct BasicReturn {
    AMQP_METHOD_ID(60, 50);
    std::uint16_t ReplyCode = 0;
    std::string ReplyText{};
    std::string Exchange{};
    std::string RoutingKey{};
    void Write(ByteWriter& out) const;
    static BasicReturn Read(ByteReader& in);
    friend bool operator==(const BasicReturn&, const BasicReturn&) = default;
};

struct BasicGet {
    AMQP_METHOD_ID(60, 70);
    std::string Queue{};
    bool NoAck = false;
    void Write(ByteWriter& out) const;
    static BasicGet Read(ByteReader& in);
    friend bool operator==(const BasicGet&, const BasicGet&) = default;
};

// The answer to basic.get when the queue had a message. Its content header and body follow
// on the wire; the Session attaches them here (Properties, Body) before it hands the
// answer on, so they are no part of the method's own encoding.
struct BasicGetOk {
    AMQP_METHOD_ID(60, 71);
    std::uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange{};
    std::string RoutingKey{};
    std::uint32_t MessageCount = 0;  // messages left in the queue
    amqp::Properties Properties{};
    std::string Body{};
    void Write(ByteWriter& out) const;
    static BasicGetOk Read(ByteReader& in);
    friend bool operator==(const BasicGetOk&, const BasicGetOk&) = default;
};

struct BasicGetEmpty {
    AMQP_METHOD_ID(60, 72);
    void Write(ByteWriter& out) const;
    static BasicGetEmpty Read(ByteReader& in);
    friend bool operator==(const BasicGetEmpty&, const BasicGetEmpty&) = default;
};

struct BasicDeliver {
    AMQP_METHOD_ID(60, 60);
    std::string ConsumerTag{};
    std::uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange{};
    std::string RoutingKey{};
    void Write(ByteWriter& out) const;
    static BasicDeliver Read(ByteReader& in);
    friend bool operator==(const BasicDeliver&, const BasicDeliver&) = default;
};

struct BasicAck {
    AMQP_METHOD_ID(60, 80);
    std::uint64_t DeliveryTag = 0;
    bool Multiple = false;
    void Write(ByteWriter& out) const;
    static BasicAck Read(ByteReader& in);
    friend bool operator==(const BasicAck&, const BasicAck&) = default;
};

struct BasicNack {
    AMQP_METHOD_ID(60, 120);
    std::uint64_t DeliveryTag = 0;
    bool Multiple = false;
    bool Requeue = false;
    void Write(ByteWriter& out) const;
    static BasicNack Read(ByteReader& in);
    friend bool operator==(const BasicNack&, const BasicNack&) = default;
};

// Puts the channel in confirm mode: the broker then answers every publish with basic.ack
// (taken) or basic.nack (lost inside the broker), numbered from 1 in publishing order.
struct ConfirmSelect {
    AMQP_METHOD_ID(85, 10);
    bool NoWait = false;
    void Write(ByteWriter& out) const;
    static ConfirmSelect Read(ByteReader& in);
    friend bool operator==(const ConfirmSelect&, const ConfirmSelect&) = default;
};

struct ConfirmSelectOk {
    AMQP_METHOD_ID(85, 11);
    void Write(ByteWriter&) const {}
    static ConfirmSelectOk Read(ByteReader&) { return {}; }
    friend bool operator==(const ConfirmSelectOk&, const ConfirmSelectOk&) = default;
};

#undef AMQP_METHOD_ID

}  // namespace amqp::method

namespace amqp {

using Method = std::variant<method::ConnectionStart, method::ConnectionStartOk, method::ConnectionTune,
                            method::ConnectionTuneOk, method::ConnectionOpen, method::ConnectionOpenOk,
                            method::ConnectionClose, method::ConnectionCloseOk, method::ConnectionBlocked,
                            method::ConnectionUnblocked, method::ChannelOpen, method::ChannelOpenOk,
                            method::ChannelClose, method::ChannelCloseOk, method::QueueDeclare,
                            method::QueueDeclareOk, method::BasicQos, method::BasicQosOk, method::BasicConsume,
                            method::BasicConsumeOk, method::BasicCancel, method::BasicCancelOk,
                            method::BasicDeliver, method::BasicAck, method::BasicNack, method::BasicPublish,
                            method::BasicReturn, method::BasicGet, method::BasicGetOk, method::BasicGetEmpty,
                            method::ConfirmSelect, method::ConfirmSelectOk>;

// A method frame's payload: class and method numbers, then the fields. Unknown methods,
// missing bytes and trailing bytes are errors (501).
Expected<Method> DecodeMethod(std::string_view payload);

// The payload of a method frame; fails when a short string would pass 255 bytes.
Expected<std::string> EncodeMethod(const Method& method);

// The whole method frame, refused when it would pass frameMax (0: no limit).
Expected<std::string> EncodeMethodFrame(std::uint16_t channel, const Method& method, std::uint32_t frameMax);

// The same, appended to `out` and built there: no other copy of the method's bytes is
// made, and none is left behind when `out` has room for the frame beforehand. On an error
// `out` keeps its size.
Expected<void> AppendMethodFrame(std::string& out, std::uint16_t channel, const Method& method,
                                 std::uint32_t frameMax);

}  // namespace amqp
