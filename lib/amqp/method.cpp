#include "amqp/method.hpp"

#include <initializer_list>
#include <utility>

#include "amqp/error.hpp"
#include "amqp/field_table.hpp"
#include "amqp/frame.hpp"

namespace amqp::method {
namespace {

// Consecutive bit fields share octets, the first in the lowest bit.
void writeBits(ByteWriter& out, std::initializer_list<bool> bits) {
    std::uint8_t octet = 0;
    int bit = 0;
    for (const bool set : bits) {
        if (set) octet |= static_cast<std::uint8_t>(1u << bit);
        ++bit;
    }
    out.U8(octet);
}

bool bitAt(std::uint8_t octet, int bit) { return (octet >> bit) & 1u; }

}  // namespace

void ConnectionStart::Write(ByteWriter& out) const {
    out.U8(VersionMajor);
    out.U8(VersionMinor);
    WriteTable(out, ServerProperties);
    out.LongString(Mechanisms);
    out.LongString(Locales);
}

ConnectionStart ConnectionStart::Read(ByteReader& in) {
    ConnectionStart m;
    m.VersionMajor = in.U8();
    m.VersionMinor = in.U8();
    m.ServerProperties = ReadTable(in);
    m.Mechanisms = in.LongString();
    m.Locales = in.LongString();
    return m;
}

void ConnectionStartOk::Write(ByteWriter& out) const {
    WriteTable(out, ClientProperties);
    out.ShortString(Mechanism);
    out.LongString(Response);
    out.ShortString(Locale);
}

ConnectionStartOk ConnectionStartOk::Read(ByteReader& in) {
    ConnectionStartOk m;
    m.ClientProperties = ReadTable(in);
    m.Mechanism = in.ShortString();
    m.Response = in.LongString();
    m.Locale = in.ShortString();
    return m;
}

void ConnectionTune::Write(ByteWriter& out) const {
    out.U16(ChannelMax);
    out.U32(FrameMax);
    out.U16(Heartbeat);
}

ConnectionTune ConnectionTune::Read(ByteReader& in) {
    ConnectionTune m;
    m.ChannelMax = in.U16();
    m.FrameMax = in.U32();
    m.Heartbeat = in.U16();
    return m;
}

void ConnectionTuneOk::Write(ByteWriter& out) const {
    out.U16(ChannelMax);
    out.U32(FrameMax);
    out.U16(Heartbeat);
}

ConnectionTuneOk ConnectionTuneOk::Read(ByteReader& in) {
    ConnectionTuneOk m;
    m.ChannelMax = in.U16();
    m.FrameMax = in.U32();
    m.Heartbeat = in.U16();
    return m;
}

void ConnectionOpen::Write(ByteWriter& out) const {
    out.ShortString(VirtualHost);
    out.ShortString("");  // capabilities, reserved
    writeBits(out, {false});  // insist, reserved
}

ConnectionOpen ConnectionOpen::Read(ByteReader& in) {
    ConnectionOpen m;
    m.VirtualHost = in.ShortString();
    in.ShortString();
    in.U8();
    return m;
}

void ConnectionOpenOk::Write(ByteWriter& out) const { out.ShortString(""); }

ConnectionOpenOk ConnectionOpenOk::Read(ByteReader& in) {
    in.ShortString();  // known-hosts, reserved
    return {};
}

void ConnectionClose::Write(ByteWriter& out) const {
    out.U16(ReplyCode);
    out.ShortString(ReplyText);
    out.U16(FailingClassId);
    out.U16(FailingMethodId);
}

ConnectionClose ConnectionClose::Read(ByteReader& in) {
    ConnectionClose m;
    m.ReplyCode = in.U16();
    m.ReplyText = in.ShortString();
    m.FailingClassId = in.U16();
    m.FailingMethodId = in.U16();
    return m;
}

void ConnectionBlocked::Write(ByteWriter& out) const { out.ShortString(Reason); }

ConnectionBlocked ConnectionBlocked::Read(ByteReader& in) { return {.Reason = in.ShortString()}; }

void ChannelOpen::Write(ByteWriter& out) const { out.ShortString(""); }

ChannelOpen ChannelOpen::Read(ByteReader& in) {
    in.ShortString();  // out-of-band, reserved
    return {};
}

void ChannelOpenOk::Write(ByteWriter& out) const { out.LongString(""); }

ChannelOpenOk ChannelOpenOk::Read(ByteReader& in) {
    in.LongString();  // channel-id, reserved
    return {};
}

void ChannelClose::Write(ByteWriter& out) const {
    out.U16(ReplyCode);
    out.ShortString(ReplyText);
    out.U16(FailingClassId);
    out.U16(FailingMethodId);
}

ChannelClose ChannelClose::Read(ByteReader& in) {
    ChannelClose m;
    m.ReplyCode = in.U16();
    m.ReplyText = in.ShortString();
    m.FailingClassId = in.U16();
    m.FailingMethodId = in.U16();
    return m;
}

void QueueDeclare::Write(ByteWriter& out) const {
    out.U16(0);  // ticket, reserved
    out.ShortString(Queue);
    writeBits(out, {Passive, Durable, Exclusive, AutoDelete, NoWait});
    WriteTable(out, Arguments);
}

QueueDeclare QueueDeclare::Read(ByteReader& in) {
    QueueDeclare m;
    in.U16();
    m.Queue = in.ShortString();
    const std::uint8_t bits = in.U8();
    m.Passive = bitAt(bits, 0);
    m.Durable = bitAt(bits, 1);
    m.Exclusive = bitAt(bits, 2);
    m.AutoDelete = bitAt(bits, 3);
    m.NoWait = bitAt(bits, 4);
    m.Arguments = ReadTable(in);
    return m;
}

void QueueDeclareOk::Write(ByteWriter& out) const {
    out.ShortString(Queue);
    out.U32(MessageCount);
    out.U32(ConsumerCount);
}

QueueDeclareOk QueueDeclareOk::Read(ByteReader& in) {
    QueueDeclareOk m;
    m.Queue = in.ShortString();
    m.MessageCount = in.U32();
    m.ConsumerCount = in.U32();
    return m;
}

void BasicQos::Write(ByteWriter& out) const {
    out.U32(PrefetchSize);
    out.U16(PrefetchCount);
    writeBits(out, {Global});
}

BasicQos BasicQos::Read(ByteReader& in) {
    BasicQos m;
    m.PrefetchSize = in.U32();
    m.PrefetchCount = in.U16();
    m.Global = bitAt(in.U8(), 0);
    return m;
}

void BasicConsume::Write(ByteWriter& out) const {
    out.U16(0);  // ticket, reserved
    out.ShortString(Queue);
    out.ShortString(ConsumerTag);
    writeBits(out, {NoLocal, NoAck, Exclusive, NoWait});
    WriteTable(out, Arguments);
}

BasicConsume BasicConsume::Read(ByteReader& in) {
    BasicConsume m;
    in.U16();
    m.Queue = in.ShortString();
    m.ConsumerTag = in.ShortString();
    const std::uint8_t bits = in.U8();
    m.NoLocal = bitAt(bits, 0);
    m.NoAck = bitAt(bits, 1);
    m.Exclusive = bitAt(bits, 2);
    m.NoWait = bitAt(bits, 3);
    m.Arguments = ReadTable(in);
    return m;
}

void BasicConsumeOk::Write(ByteWriter& out) const { out.ShortString(ConsumerTag); }

BasicConsumeOk BasicConsumeOk::Read(ByteReader& in) { return {.ConsumerTag = in.ShortString()}; }

void BasicCancel::Write(ByteWriter& out) const {
    out.ShortString(ConsumerTag);
    writeBits(out, {NoWait});
}

BasicCancel BasicCancel::Read(ByteReader& in) {
    BasicCancel m;
    m.ConsumerTag = in.ShortString();
    m.NoWait = bitAt(in.U8(), 0);
    return m;
}

void BasicCancelOk::Write(ByteWriter& out) const { out.ShortString(ConsumerTag); }

BasicCancelOk BasicCancelOk::Read(ByteReader& in) { return {.ConsumerTag = in.ShortString()}; }

void BasicDeliver::Write(ByteWriter& out) const {
    out.ShortString(ConsumerTag);
    out.U64(DeliveryTag);
    writeBits(out, {Redelivered});
    out.ShortString(Exchange);
    out.ShortString(RoutingKey);
}

BasicDeliver BasicDeliver::Read(ByteReader& in) {
    BasicDeliver m;
    m.ConsumerTag = in.ShortString();
    m.DeliveryTag = in.U64();
    m.Redelivered = bitAt(in.U8(), 0);
    m.Exchange = in.ShortString();
    m.RoutingKey = in.ShortString();
    return m;
}

void BasicAck::Write(ByteWriter& out) const {
    out.U64(DeliveryTag);
    writeBits(out, {Multiple});
}

BasicAck BasicAck::Read(ByteReader& in) {
    BasicAck m;
    m.DeliveryTag = in.U64();
    m.Multiple = bitAt(in.U8(), 0);
    return m;
}

void BasicNack::Write(ByteWriter& out) const {
    out.U64(DeliveryTag);
    writeBits(out, {Multiple, Requeue});
}

BasicNack BasicNack::Read(ByteReader& in) {
    BasicNack m;
    m.DeliveryTag = in.U64();
    const std::uint8_t bits = in.U8();
    m.Multiple = bitAt(bits, 0);
    m.Requeue = bitAt(bits, 1);
    return m;
}

void BasicPublish::Write(ByteWriter& out) const {
    out.U16(0);
    out.ShortString(Exchange);
    out.ShortString(RoutingKey);
    writeBits(out, {Mandatory, Immediate});
}

BasicPublish BasicPublish::Read(ByteReader& in) {
    BasicPublish m;
    in.U16();
    m.Exchange = in.ShortString();
    m.RoutingKey = in.ShortString();
    const std::uint8_t bits = in.U8();
    m.Mandatory = bitAt(bits, 0);
    m.Immediate = bitAt(bits, 1);
    return m;
}

void BasicReturn::Write(ByteWriter& out) const {
    out.U16(ReplyCode);
    out.ShortString(ReplyText);
    out.ShortString(Exchange);
    out.ShortString(RoutingKey);
}

BasicReturn BasicReturn::Read(ByteReader& in) {
    BasicReturn m;
    m.ReplyCode = in.U16();
    m.ReplyText = in.ShortString();
    m.Exchange = in.ShortString();
    m.RoutingKey = in.ShortString();
    return m;
}

void BasicGet::Write(ByteWriter& out) const {
    out.U16(0);
    out.ShortString(Queue);
    writeBits(out, {NoAck});
}

BasicGet BasicGet::Read(ByteReader& in) {
    BasicGet m;
    in.U16();
    m.Queue = in.ShortString();
    m.NoAck = bitAt(in.U8(), 0);
    return m;
}

void BasicGetOk::Write(ByteWriter& out) const {
    out.U64(DeliveryTag);
    writeBits(out, {Redelivered});
    out.ShortString(Exchange);
    out.ShortString(RoutingKey);
    out.U32(MessageCount);
}

BasicGetOk BasicGetOk::Read(ByteReader& in) {
    BasicGetOk m;
    m.DeliveryTag = in.U64();
    m.Redelivered = bitAt(in.U8(), 0);
    m.Exchange = in.ShortString();
    m.RoutingKey = in.ShortString();
    m.MessageCount = in.U32();
    return m;
}

// A reserved short string (once the cluster id).
void BasicGetEmpty::Write(ByteWriter& out) const { out.ShortString(""); }

BasicGetEmpty BasicGetEmpty::Read(ByteReader& in) {
    in.ShortString();
    return {};
}

void ConfirmSelect::Write(ByteWriter& out) const { writeBits(out, {NoWait}); }

ConfirmSelect ConfirmSelect::Read(ByteReader& in) {
    ConfirmSelect m;
    m.NoWait = bitAt(in.U8(), 0);
    return m;
}

}  // namespace amqp::method

namespace amqp {
namespace {

// Finds the alternative of Method with these numbers and reads it.
template <std::size_t... I>
std::optional<Method> readKnown(std::uint16_t classId, std::uint16_t methodId, ByteReader& in,
                                std::index_sequence<I...>) {
    std::optional<Method> found;
    (void)((std::variant_alternative_t<I, Method>::ClassId == classId &&
                    std::variant_alternative_t<I, Method>::MethodId == methodId
                ? (found.emplace(std::in_place_index<I>, std::variant_alternative_t<I, Method>::Read(in)), true)
                : false) ||
           ...);
    return found;
}

}  // namespace

Expected<Method> DecodeMethod(std::string_view payload) {
    ByteReader in(payload);
    const std::uint16_t classId = in.U16();
    const std::uint16_t methodId = in.U16();
    if (!in.Ok()) return std::unexpected(Malformed("method frame too short"));
    std::optional<Method> method =
        readKnown(classId, methodId, in, std::make_index_sequence<std::variant_size_v<Method>>{});
    if (!method)
        return std::unexpected(Malformed("unknown method " + std::to_string(classId) + "." + std::to_string(methodId)));
    if (!in.Ok()) return std::unexpected(Malformed("method fields cut short"));
    if (!in.AtEnd()) return std::unexpected(Malformed("bytes after the method fields"));
    return std::move(*method);
}

namespace {

void writeMethod(ByteWriter& out, const Method& method) {
    std::visit(
        [&out](const auto& m) {
            out.U16(m.ClassId);
            out.U16(m.MethodId);
            m.Write(out);
        },
        method);
}

Error fieldTooLong() { return Malformed("a method field is too long for its length field"); }

}  // namespace

Expected<std::string> EncodeMethod(const Method& method) {
    std::string payload;
    ByteWriter out(payload);
    writeMethod(out, method);
    if (!out.Ok()) return std::unexpected(fieldTooLong());
    return payload;
}

Expected<void> AppendMethodFrame(std::string& out, std::uint16_t channel, const Method& method,
                                 std::uint32_t frameMax) {
    const std::size_t start = out.size();
    ByteWriter writer(out);
    writer.U8(static_cast<std::uint8_t>(FrameType::Method));
    writer.U16(channel);
    const std::size_t length = writer.BeginLength();
    writeMethod(writer, method);
    writer.EndLength(length);
    writer.U8(kFrameEnd);
    const std::size_t frameSize = out.size() - start;
    if (!writer.Ok() || (frameMax != 0 && frameSize > frameMax)) {
        out.resize(start);
        return std::unexpected(writer.Ok() ? Malformed("method frame exceeds frame-max") : fieldTooLong());
    }
    return {};
}

Expected<std::string> EncodeMethodFrame(std::uint16_t channel, const Method& method, std::uint32_t frameMax) {
    std::string frame;
    if (auto appended = AppendMethodFrame(frame, channel, method, frameMax); !appended)
        return std::unexpected(appended.error());
    return frame;
}

}  // namespace amqp
