#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "amqp/byte_reader.hpp"
#include "amqp/byte_writer.hpp"
#include "amqp/delivery.hpp"
#include "amqp/method_fields.hpp"
#include "amqp/table.hpp"
#include "amqp/error.hpp"

// The methods this client sends and receives, each with its class and method number and
// its fields in wire order (Fields(), see method_fields.hpp), which both Write and Read
// follow. Reserved fields are not members: they are written as the protocol requires and
// skipped when read.
namespace amqp::method {

// A request the broker answers names the method of the answer as its Reply.
template <class M>
concept Synchronous = requires { typename M::Reply; };

struct ConnectionOpenOk;
struct ChannelOpenOk;
struct QueueDeclareOk;
struct BasicConsumeOk;
struct BasicCancelOk;
struct BasicGetOk;

// The class and method numbers, and Write and Read over the method's Fields().
#define AMQP_METHOD(Name, classId, methodId)                          \
    using Self = Name;                                                \
    static constexpr std::uint16_t ClassId = classId;                 \
    static constexpr std::uint16_t MethodId = methodId;               \
    void Write(ByteWriter& out) const { WriteFields(out, *this); }    \
    static Name Read(ByteReader& in) { return ReadFields<Name>(in); } \
    friend bool operator==(const Name&, const Name&) = default

// connection.tune and tune-ok carry the same fields; so do connection.close and
// channel.close, and the methods with no fields at all share one form.
template <std::uint16_t classId, std::uint16_t methodId>
struct EmptyMethod {
    AMQP_METHOD(EmptyMethod, classId, methodId);
    static constexpr auto Fields() { return std::tuple{}; }
};

template <std::uint16_t classId, std::uint16_t methodId>
struct TuneMethod {
    AMQP_METHOD(TuneMethod, classId, methodId);
    std::uint16_t ChannelMax = 0;
    std::uint32_t FrameMax = 0;
    std::uint16_t Heartbeat = 0;
    static constexpr auto Fields() {
        return std::tuple{kShort(&Self::ChannelMax), kLong(&Self::FrameMax), kShort(&Self::Heartbeat)};
    }
};

template <std::uint16_t classId, std::uint16_t methodId, class ReplyMethod>
struct CloseMethod {
    AMQP_METHOD(CloseMethod, classId, methodId);
    using Reply = ReplyMethod;
    std::uint16_t ReplyCode = 0;
    std::string ReplyText{};
    std::uint16_t FailingClassId = 0;
    std::uint16_t FailingMethodId = 0;
    static constexpr auto Fields() {
        return std::tuple{kShort(&Self::ReplyCode), kShortString(&Self::ReplyText), kShort(&Self::FailingClassId),
                          kShort(&Self::FailingMethodId)};
    }
};

using ConnectionCloseOk = EmptyMethod<10, 51>;
using ConnectionUnblocked = EmptyMethod<10, 61>;
using ChannelCloseOk = EmptyMethod<20, 41>;
using BasicQosOk = EmptyMethod<60, 11>;
using ConfirmSelectOk = EmptyMethod<85, 11>;

struct ConnectionStart {
    AMQP_METHOD(ConnectionStart, 10, 10);
    std::uint8_t VersionMajor = 0;
    std::uint8_t VersionMinor = 9;
    Table ServerProperties{};
    std::string Mechanisms{};  // space-separated
    std::string Locales{};     // space-separated
    static constexpr auto Fields() {
        return std::tuple{kOctet(&Self::VersionMajor), kOctet(&Self::VersionMinor), kTable(&Self::ServerProperties),
                          kLongString(&Self::Mechanisms), kLongString(&Self::Locales)};
    }
};

struct ConnectionStartOk {
    AMQP_METHOD(ConnectionStartOk, 10, 11);
    Table ClientProperties{};
    std::string Mechanism{};
    std::string Response{};
    std::string Locale{};
    static constexpr auto Fields() {
        return std::tuple{kTable(&Self::ClientProperties), kShortString(&Self::Mechanism),
                          kLongString(&Self::Response), kShortString(&Self::Locale)};
    }
};

using ConnectionTune = TuneMethod<10, 30>;
using ConnectionTuneOk = TuneMethod<10, 31>;

struct ConnectionOpen {
    AMQP_METHOD(ConnectionOpen, 10, 40);
    using Reply = ConnectionOpenOk;
    std::string VirtualHost{};
    static constexpr auto Fields() {
        return std::tuple{kShortString(&Self::VirtualHost), kReservedShortString /* capabilities */,
                          kReservedBit /* insist */};
    }
};

struct ConnectionOpenOk {
    AMQP_METHOD(ConnectionOpenOk, 10, 41);
    static constexpr auto Fields() { return std::tuple{kReservedShortString /* known-hosts */}; }
};

using ConnectionClose = CloseMethod<10, 50, ConnectionCloseOk>;

struct ConnectionBlocked {
    AMQP_METHOD(ConnectionBlocked, 10, 60);
    std::string Reason{};
    static constexpr auto Fields() { return std::tuple{kShortString(&Self::Reason)}; }
};

struct ChannelOpen {
    AMQP_METHOD(ChannelOpen, 20, 10);
    using Reply = ChannelOpenOk;
    static constexpr auto Fields() { return std::tuple{kReservedShortString /* out-of-band */}; }
};

struct ChannelOpenOk {
    AMQP_METHOD(ChannelOpenOk, 20, 11);
    static constexpr auto Fields() { return std::tuple{kReservedLongString /* channel-id */}; }
};

using ChannelClose = CloseMethod<20, 40, ChannelCloseOk>;

struct QueueDeclare {
    AMQP_METHOD(QueueDeclare, 50, 10);
    using Reply = QueueDeclareOk;
    std::string Queue{};
    bool Passive = false;
    bool Durable = false;
    bool Exclusive = false;
    bool AutoDelete = false;
    bool NoWait = false;
    Table Arguments{};
    static constexpr auto Fields() {
        return std::tuple{kReservedShort /* ticket */, kShortString(&Self::Queue), kBit(&Self::Passive),
                          kBit(&Self::Durable), kBit(&Self::Exclusive), kBit(&Self::AutoDelete),
                          kBit(&Self::NoWait), kTable(&Self::Arguments)};
    }
};

struct QueueDeclareOk {
    AMQP_METHOD(QueueDeclareOk, 50, 11);
    std::string Queue{};
    std::uint32_t MessageCount = 0;
    std::uint32_t ConsumerCount = 0;
    static constexpr auto Fields() {
        return std::tuple{kShortString(&Self::Queue), kLong(&Self::MessageCount), kLong(&Self::ConsumerCount)};
    }
};

struct BasicQos {
    AMQP_METHOD(BasicQos, 60, 10);
    using Reply = BasicQosOk;
    std::uint32_t PrefetchSize = 0;
    std::uint16_t PrefetchCount = 0;
    bool Global = false;
    static constexpr auto Fields() {
        return std::tuple{kLong(&Self::PrefetchSize), kShort(&Self::PrefetchCount), kBit(&Self::Global)};
    }
};

struct BasicConsume {
    AMQP_METHOD(BasicConsume, 60, 20);
    using Reply = BasicConsumeOk;
    std::string Queue{};
    std::string ConsumerTag{};
    bool NoLocal = false;
    bool NoAck = false;
    bool Exclusive = false;
    bool NoWait = false;
    Table Arguments{};
    static constexpr auto Fields() {
        return std::tuple{kReservedShort /* ticket */, kShortString(&Self::Queue), kShortString(&Self::ConsumerTag),
                          kBit(&Self::NoLocal), kBit(&Self::NoAck), kBit(&Self::Exclusive), kBit(&Self::NoWait),
                          kTable(&Self::Arguments)};
    }
};

struct BasicConsumeOk {
    AMQP_METHOD(BasicConsumeOk, 60, 21);
    std::string ConsumerTag{};
    static constexpr auto Fields() { return std::tuple{kShortString(&Self::ConsumerTag)}; }
};

struct BasicCancel {
    AMQP_METHOD(BasicCancel, 60, 30);
    using Reply = BasicCancelOk;
    std::string ConsumerTag{};
    bool NoWait = false;
    static constexpr auto Fields() { return std::tuple{kShortString(&Self::ConsumerTag), kBit(&Self::NoWait)}; }
};

struct BasicCancelOk {
    AMQP_METHOD(BasicCancelOk, 60, 31);
    std::string ConsumerTag{};
    static constexpr auto Fields() { return std::tuple{kShortString(&Self::ConsumerTag)}; }
};

struct BasicPublish {
    AMQP_METHOD(BasicPublish, 60, 40);
    std::string Exchange{};
    std::string RoutingKey{};
    bool Mandatory = false;  // an unroutable message comes back with basic.return
    bool Immediate = false;
    static constexpr auto Fields() {
        return std::tuple{kReservedShort /* ticket */, kShortString(&Self::Exchange),
                          kShortString(&Self::RoutingKey), kBit(&Self::Mandatory), kBit(&Self::Immediate)};
    }
};

// A mandatory message that no queue took; its content header and body follow.
struct BasicReturn {
    AMQP_METHOD(BasicReturn, 60, 50);
    std::uint16_t ReplyCode = 0;
    std::string ReplyText{};
    std::string Exchange{};
    std::string RoutingKey{};
    static constexpr auto Fields() {
        return std::tuple{kShort(&Self::ReplyCode), kShortString(&Self::ReplyText), kShortString(&Self::Exchange),
                          kShortString(&Self::RoutingKey)};
    }
};

struct BasicGet {
    AMQP_METHOD(BasicGet, 60, 70);
    using Reply = BasicGetOk;  // or basic.get-empty
    std::string Queue{};
    bool NoAck = false;
    static constexpr auto Fields() {
        return std::tuple{kReservedShort /* ticket */, kShortString(&Self::Queue), kBit(&Self::NoAck)};
    }
};

// The answer to basic.get when the queue had a message. Its content header and body follow
// on the wire; the Session attaches them here (Properties, Body) before it hands the
// answer on, so they are no part of the method's own encoding.
struct BasicGetOk {
    AMQP_METHOD(BasicGetOk, 60, 71);
    std::uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange{};
    std::string RoutingKey{};
    std::uint32_t MessageCount = 0;  // messages left in the queue
    amqp::Properties Properties{};
    std::string Body{};
    static constexpr auto Fields() {
        return std::tuple{kLongLong(&Self::DeliveryTag), kBit(&Self::Redelivered), kShortString(&Self::Exchange),
                          kShortString(&Self::RoutingKey), kLong(&Self::MessageCount)};
    }
};

struct BasicGetEmpty {
    AMQP_METHOD(BasicGetEmpty, 60, 72);
    static constexpr auto Fields() { return std::tuple{kReservedShortString /* cluster-id */}; }
};

struct BasicDeliver {
    AMQP_METHOD(BasicDeliver, 60, 60);
    std::string ConsumerTag{};
    std::uint64_t DeliveryTag = 0;
    bool Redelivered = false;
    std::string Exchange{};
    std::string RoutingKey{};
    static constexpr auto Fields() {
        return std::tuple{kShortString(&Self::ConsumerTag), kLongLong(&Self::DeliveryTag), kBit(&Self::Redelivered),
                          kShortString(&Self::Exchange), kShortString(&Self::RoutingKey)};
    }
};

struct BasicAck {
    AMQP_METHOD(BasicAck, 60, 80);
    std::uint64_t DeliveryTag = 0;
    bool Multiple = false;
    static constexpr auto Fields() { return std::tuple{kLongLong(&Self::DeliveryTag), kBit(&Self::Multiple)}; }
};

struct BasicNack {
    AMQP_METHOD(BasicNack, 60, 120);
    std::uint64_t DeliveryTag = 0;
    bool Multiple = false;
    bool Requeue = false;
    static constexpr auto Fields() {
        return std::tuple{kLongLong(&Self::DeliveryTag), kBit(&Self::Multiple), kBit(&Self::Requeue)};
    }
};

// Puts the channel in confirm mode: the broker then answers every publish with basic.ack
// (taken) or basic.nack (lost inside the broker), numbered from 1 in publishing order.
struct ConfirmSelect {
    AMQP_METHOD(ConfirmSelect, 85, 10);
    using Reply = ConfirmSelectOk;
    bool NoWait = false;
    static constexpr auto Fields() { return std::tuple{kBit(&Self::NoWait)}; }
};

#undef AMQP_METHOD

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
