#include "amqp/method.hpp"

#include <utility>

#include "amqp/error.hpp"
#include "amqp/frame.hpp"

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
