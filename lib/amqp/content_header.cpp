#include "amqp/content_header.hpp"

#include "amqp/byte_reader.hpp"
#include "amqp/byte_writer.hpp"
#include "amqp/error.hpp"
#include "amqp/field_table.hpp"

namespace amqp {
namespace {

// Property flags, highest bit first, in the order the properties follow.
enum Flag : std::uint16_t {
    ContentTypeFlag = 1u << 15,
    ContentEncodingFlag = 1u << 14,
    HeadersFlag = 1u << 13,
    DeliveryModeFlag = 1u << 12,
    PriorityFlag = 1u << 11,
    CorrelationIdFlag = 1u << 10,
    ReplyToFlag = 1u << 9,
    ExpirationFlag = 1u << 8,
    MessageIdFlag = 1u << 7,
    TimestampFlag = 1u << 6,
    TypeFlag = 1u << 5,
    UserIdFlag = 1u << 4,
    AppIdFlag = 1u << 3,
    ClusterIdFlag = 1u << 2,  // withdrawn from the protocol; read and dropped
    MoreFlagsFlag = 1u << 0,
};

template <class T, class ReadFn>
void readIf(std::uint16_t flags, Flag flag, std::optional<T>& field, ReadFn read) {
    if (flags & flag) field = read();
}

// Flags continue in further words while the lowest bit is set; no basic property lives
// there, so later words are read and ignored.
std::uint16_t readFlags(ByteReader& in) {
    const std::uint16_t flags = in.U16();
    for (std::uint16_t more = flags; in.Ok() && (more & MoreFlagsFlag);) more = in.U16();
    return flags;
}

Properties readProperties(ByteReader& in) {
    const std::uint16_t flags = readFlags(in);
    Properties p;
    readIf(flags, ContentTypeFlag, p.ContentType, [&] { return in.ShortString(); });
    readIf(flags, ContentEncodingFlag, p.ContentEncoding, [&] { return in.ShortString(); });
    readIf(flags, HeadersFlag, p.Headers, [&] { return ReadTable(in); });
    readIf(flags, DeliveryModeFlag, p.DeliveryMode, [&] { return in.U8(); });
    readIf(flags, PriorityFlag, p.Priority, [&] { return in.U8(); });
    readIf(flags, CorrelationIdFlag, p.CorrelationId, [&] { return in.ShortString(); });
    readIf(flags, ReplyToFlag, p.ReplyTo, [&] { return in.ShortString(); });
    readIf(flags, ExpirationFlag, p.Expiration, [&] { return in.ShortString(); });
    readIf(flags, MessageIdFlag, p.MessageId, [&] { return in.ShortString(); });
    readIf(flags, TimestampFlag, p.Time, [&] { return Timestamp{in.U64()}; });
    readIf(flags, TypeFlag, p.Type, [&] { return in.ShortString(); });
    readIf(flags, UserIdFlag, p.UserId, [&] { return in.ShortString(); });
    readIf(flags, AppIdFlag, p.AppId, [&] { return in.ShortString(); });
    if (flags & ClusterIdFlag) in.ShortString();
    return p;
}

std::uint16_t flagsOf(const Properties& p) {
    std::uint16_t flags = 0;
    const auto mark = [&flags](bool present, Flag flag) {
        if (present) flags |= flag;
    };
    mark(p.ContentType.has_value(), ContentTypeFlag);
    mark(p.ContentEncoding.has_value(), ContentEncodingFlag);
    mark(p.Headers.has_value(), HeadersFlag);
    mark(p.DeliveryMode.has_value(), DeliveryModeFlag);
    mark(p.Priority.has_value(), PriorityFlag);
    mark(p.CorrelationId.has_value(), CorrelationIdFlag);
    mark(p.ReplyTo.has_value(), ReplyToFlag);
    mark(p.Expiration.has_value(), ExpirationFlag);
    mark(p.MessageId.has_value(), MessageIdFlag);
    mark(p.Time.has_value(), TimestampFlag);
    mark(p.Type.has_value(), TypeFlag);
    mark(p.UserId.has_value(), UserIdFlag);
    mark(p.AppId.has_value(), AppIdFlag);
    return flags;
}

void writeProperties(ByteWriter& out, const Properties& p) {
    out.U16(flagsOf(p));
    if (p.ContentType) out.ShortString(*p.ContentType);
    if (p.ContentEncoding) out.ShortString(*p.ContentEncoding);
    if (p.Headers) WriteTable(out, *p.Headers);
    if (p.DeliveryMode) out.U8(*p.DeliveryMode);
    if (p.Priority) out.U8(*p.Priority);
    if (p.CorrelationId) out.ShortString(*p.CorrelationId);
    if (p.ReplyTo) out.ShortString(*p.ReplyTo);
    if (p.Expiration) out.ShortString(*p.Expiration);
    if (p.MessageId) out.ShortString(*p.MessageId);
    if (p.Time) out.U64(p.Time->Seconds);
    if (p.Type) out.ShortString(*p.Type);
    if (p.UserId) out.ShortString(*p.UserId);
    if (p.AppId) out.ShortString(*p.AppId);
}

}  // namespace

Expected<ContentHeader> DecodeContentHeader(std::string_view payload) {
    ByteReader in(payload);
    ContentHeader header;
    header.ClassId = in.U16();
    in.U16();  // weight, unused
    header.BodySize = in.U64();
    header.Properties = readProperties(in);
    if (!in.Ok()) return std::unexpected(Malformed("content header cut short"));
    if (!in.AtEnd()) return std::unexpected(Malformed("bytes after the content header"));
    return header;
}

Expected<std::string> EncodeContentHeader(const ContentHeader& header) {
    std::string payload;
    ByteWriter out(payload);
    out.U16(header.ClassId);
    out.U16(0);
    out.U64(header.BodySize);
    writeProperties(out, header.Properties);
    if (!out.Ok()) return std::unexpected(Malformed("a property is too long for its length field"));
    return payload;
}

}  // namespace amqp
