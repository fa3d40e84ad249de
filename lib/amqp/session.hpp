#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "amqp/content_header.hpp"
#include "amqp/delivery.hpp"
#include "amqp/error.hpp"
#include "amqp/frame.hpp"
#include "amqp/method.hpp"
#include "amqp/tuning.hpp"

namespace amqp {

// The largest message body a connection takes unless told otherwise: 1 MiB.
inline constexpr std::uint64_t kDefaultMaxBodySize = 1024 * 1024;

// Names one request that waits for the broker's reply.
using CallId = std::uint64_t;

namespace event {
// The reply to a call, or why none will come.
struct CallDone {
    CallId Id = 0;
    Expected<Method> Reply;
};
// A whole message: basic.deliver with its content header and body.
struct Delivered {
    std::uint16_t Channel = 0;
    Delivery Message;
};
// The broker cancelled a consumer (its queue was deleted, for example).
struct ConsumerCancelled {
    std::uint16_t Channel = 0;
    std::string ConsumerTag;
};
// The channel is gone: closed by us (no error) or by the broker (its code and text).
struct ChannelClosed {
    std::uint16_t Channel = 0;
    std::optional<Error> ByBroker;
};
// The connection is gone, with every channel on it; `Reason` is what later calls report.
// Whatever output is pending (a close-ok, a close) is to be written before the socket
// is closed.
struct ConnectionClosed {
    Error Reason;
};
// The outcome of one publish on a channel in confirm mode: the broker took the message
// (basic.ack), or it is not known to be anywhere: the broker nacked it, returned it as
// unroutable, or the channel or the connection went before the answer came.
struct Confirmed {
    std::uint16_t Channel = 0;
    std::uint64_t Seq = 0;
    Expected<void> Outcome;
};
struct Blocked {
    std::string Reason;
};
struct Unblocked {};
}  // namespace event

using Event = std::variant<event::CallDone, event::Delivered, event::ConsumerCancelled, event::ChannelClosed,
                           event::ConnectionClosed, event::Confirmed, event::Blocked, event::Unblocked>;

// The protocol of an open connection, without sockets: channels, calls and their replies,
// the assembly of deliveries, and both close handshakes in either direction.
//
// Requests append whole methods to the output, so the frames of two methods never mix.
// Frames from the broker produce events, in the order they must be acted on.
//
// A delivery whose content header announces a body over `maxBodySize` is still read to
// its end, so the conversation stays whole, but its body bytes are dropped as they come:
// it is delivered with Oversized set and an empty body.
class Session {
public:
    explicit Session(const Tuning& tuned, std::uint64_t maxBodySize = kDefaultMaxBodySize)
        : tuned_(tuned), maxBodySize_(maxBodySize) {}

    // Takes the lowest free channel number and sends channel.open on it.
    Expected<std::pair<std::uint16_t, CallId>> OpenChannel();

    // Sends a method that the broker answers (queue.declare, basic.qos, basic.consume,
    // channel.close, connection.close). The answer comes as a CallDone event.
    Expected<CallId> Call(std::uint16_t channel, const Method& request);

    // Sends a method the broker does not answer (basic.ack, basic.nack).
    Expected<void> Send(std::uint16_t channel, const Method& message);

    // Sends basic.publish with its content header and the body in frames that fit
    // frame-max. On a channel in confirm mode (after confirm.select) returns the publish's
    // sequence number, whose outcome comes as a Confirmed event; otherwise 0. A mandatory
    // message the broker returns makes every publish still unconfirmed at that moment fail:
    // the return does not say which one it was.
    Expected<std::uint64_t> Publish(std::uint16_t channel, const method::BasicPublish& publish,
                                    const Properties& properties, std::string_view body);

    // One frame from the broker; a body frame may be a part of one (see FrameReader).
    void OnFrame(Frame frame);

    // The transport failed: every call fails with `reason` and the connection is gone.
    void OnConnectionLost(const Error& reason);

    bool IsOpen() const { return state_ == State::Open; }
    bool ChannelIsOpen(std::uint16_t channel) const;

    // Bytes to write, in order; taking them empties the output.
    std::string TakeOutput() { return std::exchange(output_, {}); }
    // The same, appended to `queue`; the output keeps its capacity for the next method.
    void MoveOutputTo(std::string& queue) {
        if (queue.empty()) {
            queue.swap(output_);
        } else {
            queue.append(output_);
        }
        output_.clear();
    }
    bool HasOutput() const { return !output_.empty(); }

    std::optional<Event> NextEvent();

private:
    enum class State { Open, Closing, Closed };
    enum class ChannelState { Opening, Open, Closing };

    struct Pending {
        CallId Id;
        std::size_t ReplyIndex;  // the alternative of Method that answers it
    };

    // A message on its way in: a delivery, a returned publish, or the answer to basic.get.
    struct Incoming {
        std::variant<method::BasicDeliver, method::BasicReturn, method::BasicGetOk> Carrier;
        CallId GetCall = 0;  // for basic.get-ok: the call it answers
        std::optional<ContentHeader> Header;
        std::string Body;
        std::uint64_t Received = 0;  // body bytes so far, kept or dropped
        bool Dropping = false;  // the body is over the limit
    };

    struct ChannelData {
        ChannelState State = ChannelState::Opening;
        std::deque<Pending> Calls;
        std::optional<Incoming> Content;
        bool Confirming = false;  // confirm.select was sent
        std::uint64_t NextSeq = 1;
        // Publishes the broker has not answered yet, with the error of a return that may
        // have been theirs.
        std::map<std::uint64_t, std::optional<Error>> Unconfirmed;
    };

    Expected<void> append(std::uint16_t channel, const Method& method);
    CallId expect(std::uint16_t channel, std::size_t replyIndex);
    Expected<void> usable(std::uint16_t channel) const;

    void onConnectionMethod(Method method);
    void onChannelMethod(std::uint16_t channel, ChannelData& data, Method method);
    void onContentHeader(std::uint16_t channel, ChannelData& data, const Frame& frame);
    void onContentBody(std::uint16_t channel, ChannelData& data, Frame& frame);
    void completeDeliveryIfWhole(std::uint16_t channel, ChannelData& data);
    void onConfirm(std::uint16_t channel, ChannelData& data, std::uint64_t tag, bool multiple, bool taken);
    void failConfirms(std::uint16_t channel, ChannelData& data, const Error& error);
    void onBrokerChannelClose(std::uint16_t channel, ChannelData& data, const method::ChannelClose& close);
    void onBrokerConnectionClose(const method::ConnectionClose& close);
    void answer(ChannelData& data, std::size_t replyIndex, Method reply);
    void violation(const Error& error);
    void failCalls(ChannelData& data, const Error& error);
    void failEverything(const Error& error);
    void closeChannel(std::uint16_t channel, std::optional<Error> byBroker);

    Tuning tuned_;
    std::uint64_t maxBodySize_;
    State state_ = State::Open;
    std::map<std::uint16_t, ChannelData> channels_;  // channel 0 carries the connection's calls
    std::string output_;
    std::deque<Event> events_;
    CallId nextCall_ = 1;
};

}  // namespace amqp
