#include "amqp/session.hpp"

#include <algorithm>
#include <type_traits>

namespace amqp {
namespace {

template <class T, std::size_t I = 0>
constexpr std::size_t indexOf() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Method>, T>)
        return I;
    else
        return indexOf<T, I + 1>();
}

// The alternative of Method that answers a call: its Reply. connection.open names one
// too, but it belongs to the opening (opening.hpp), not to an open connection.
std::optional<std::size_t> replyIndexOf(const Method& request) {
    return std::visit(
        []<class M>(const M&) -> std::optional<std::size_t> {
            if constexpr (method::Synchronous<M> && !std::is_same_v<M, method::ConnectionOpen>)
                return indexOf<typename M::Reply>();
            else
                return std::nullopt;
        },
        request);
}

Error brokerError(std::uint16_t code, const std::string& text) { return Error{code, text}; }

// The reply code RabbitMQ closes with for a message over its limit; here, a get-ok whose
// body is over ours.
constexpr std::uint16_t kContentTooLarge = 311;

// A body is reserved up to this size when its header comes; beyond it, it grows as it arrives.
constexpr std::uint64_t kMaxUpfrontBodyReserve = 1024 * 1024;

}  // namespace

Expected<void> Session::append(std::uint16_t channel, const Method& method) {
    // Built in the output itself: no frame of its own per method.
    return AppendMethodFrame(output_, channel, method, tuned_.FrameMax);
}

CallId Session::expect(std::uint16_t channel, std::size_t replyIndex) {
    const CallId id = nextCall_++;
    channels_[channel].Calls.push_back(Pending{id, replyIndex});
    return id;
}

Expected<void> Session::usable(std::uint16_t channel) const {
    if (state_ != State::Open || !ChannelIsOpen(channel)) return std::unexpected(NotOpen());
    return {};
}

bool Session::ChannelIsOpen(std::uint16_t channel) const {
    const auto found = channels_.find(channel);
    return channel != 0 && found != channels_.end() && found->second.State == ChannelState::Open;
}

Expected<std::pair<std::uint16_t, CallId>> Session::OpenChannel() {
    if (state_ != State::Open) return std::unexpected(NotOpen());
    std::uint16_t channel = 1;
    while (channels_.contains(channel)) {
        if (channel == tuned_.ChannelMax) return std::unexpected(Error{kChannelError, "no free channel number"});
        ++channel;
    }
    if (auto sent = append(channel, method::ChannelOpen{}); !sent) return std::unexpected(sent.error());
    channels_[channel].State = ChannelState::Opening;
    return std::pair{channel, expect(channel, indexOf<method::ChannelOpen::Reply>())};
}

Expected<CallId> Session::Call(std::uint16_t channel, const Method& request) {
    const auto replyIndex = replyIndexOf(request);
    if (!replyIndex) return std::unexpected(Error{kCommandInvalid, "the broker sends no reply to this method"});
    if (std::holds_alternative<method::ConnectionClose>(request)) {
        if (state_ != State::Open) return std::unexpected(NotOpen());
        if (auto sent = append(0, request); !sent) return std::unexpected(sent.error());
        // Once close is sent, the broker answers nothing but close-ok; every other call ends now.
        for (auto& [number, data] : channels_) {
            failCalls(data, NotOpen());
            failConfirms(number, data, NotOpen());
        }
        channels_.clear();
        state_ = State::Closing;
        return expect(0, *replyIndex);
    }
    if (auto open = usable(channel); !open) return std::unexpected(open.error());
    if (auto sent = append(channel, request); !sent) return std::unexpected(sent.error());
    if (std::holds_alternative<method::ChannelClose>(request)) channels_[channel].State = ChannelState::Closing;
    // Publishes are numbered from the select on, whether or not its answer is in.
    if (std::holds_alternative<method::ConfirmSelect>(request)) channels_[channel].Confirming = true;
    return expect(channel, *replyIndex);
}

Expected<void> Session::Send(std::uint16_t channel, const Method& message) {
    if (auto open = usable(channel); !open) return open;
    return append(channel, message);
}

Expected<std::uint64_t> Session::Publish(std::uint16_t channel, const method::BasicPublish& publish,
                                         const Properties& properties, std::string_view body) {
    if (auto open = usable(channel); !open) return std::unexpected(open.error());
    // Everything is encoded before any of it joins the output, so a refusal leaves no
    // half a message behind.
    auto method = EncodeMethodFrame(channel, publish, tuned_.FrameMax);
    if (!method) return std::unexpected(method.error());
    auto header = EncodeContentHeader(ContentHeader{60, body.size(), properties});
    if (!header) return std::unexpected(header.error());
    if (tuned_.FrameMax != 0 && header->size() + kFrameOverhead > tuned_.FrameMax)
        return std::unexpected(Malformed("content header exceeds frame-max"));
    output_.append(*method);
    output_.append(EncodeFrame(FrameType::Header, channel, *header));
    const std::size_t part = tuned_.FrameMax == 0 ? body.size() : tuned_.FrameMax - kFrameOverhead;
    for (std::string_view rest = body; !rest.empty(); rest.remove_prefix(std::min(part, rest.size())))
        output_.append(EncodeFrame(FrameType::Body, channel, rest.substr(0, part)));
    ChannelData& data = channels_[channel];
    if (!data.Confirming) return 0;
    const std::uint64_t seq = data.NextSeq++;
    data.Unconfirmed.emplace(seq, std::nullopt);
    return seq;
}

void Session::OnFrame(Frame frame) {
    if (state_ == State::Closed || frame.Type == FrameType::Heartbeat) return;
    if (frame.Channel == 0) {
        if (frame.Type != FrameType::Method) return violation(Error{kFrameError, "content frame on channel 0"});
        auto method = DecodeMethod(frame.Payload);
        if (!method) return violation(method.error());
        return onConnectionMethod(std::move(*method));
    }
    // While our connection.close is out, the broker's other frames are dropped.
    if (state_ == State::Closing) return;
    const auto found = channels_.find(frame.Channel);
    if (found == channels_.end()) return;  // a channel we closed; frames may trail its close-ok
    ChannelData& data = found->second;
    switch (frame.Type) {
        case FrameType::Method: {
            auto method = DecodeMethod(frame.Payload);
            if (!method) return violation(method.error());
            return onChannelMethod(frame.Channel, data, std::move(*method));
        }
        case FrameType::Header: return onContentHeader(frame.Channel, data, frame);
        case FrameType::Body: return onContentBody(frame.Channel, data, frame);
        case FrameType::Heartbeat: return;
    }
}

void Session::onConnectionMethod(Method method) {
    if (const auto* close = std::get_if<method::ConnectionClose>(&method)) return onBrokerConnectionClose(*close);
    if (state_ == State::Closing) {
        if (std::holds_alternative<method::ConnectionCloseOk>(method)) {
            answer(channels_[0], indexOf<method::ConnectionCloseOk>(), std::move(method));
            state_ = State::Closed;
            events_.push_back(event::ConnectionClosed{NotOpen()});
        }
        return;
    }
    if (const auto* blocked = std::get_if<method::ConnectionBlocked>(&method))
        return events_.push_back(event::Blocked{blocked->Reason});
    if (std::holds_alternative<method::ConnectionUnblocked>(method)) return events_.push_back(event::Unblocked{});
    violation(UnexpectedCommand());
}

void Session::onChannelMethod(std::uint16_t channel, ChannelData& data, Method method) {
    if (data.Content) return violation(Error{kFrameError, "method frame in the middle of a message"});
    if (const auto* close = std::get_if<method::ChannelClose>(&method))
        return onBrokerChannelClose(channel, data, *close);
    if (auto* deliver = std::get_if<method::BasicDeliver>(&method)) {
        data.Content = Incoming{.Carrier = std::move(*deliver), .Header = std::nullopt, .Body = {}};
        return;
    }
    if (auto* returned = std::get_if<method::BasicReturn>(&method)) {
        data.Content = Incoming{.Carrier = std::move(*returned), .Header = std::nullopt, .Body = {}};
        return;
    }
    if (auto* got = std::get_if<method::BasicGetOk>(&method)) {
        // The call is answered once its message is whole.
        if (data.Calls.empty() || data.Calls.front().ReplyIndex != indexOf<method::BasicGetOk>())
            return violation(UnexpectedCommand());
        const CallId id = data.Calls.front().Id;
        data.Calls.pop_front();
        data.Content = Incoming{.Carrier = std::move(*got), .GetCall = id, .Header = std::nullopt, .Body = {}};
        return;
    }
    if (std::holds_alternative<method::BasicGetEmpty>(method))
        return answer(data, indexOf<method::BasicGetOk>(), std::move(method));
    if (const auto* ack = std::get_if<method::BasicAck>(&method))
        return onConfirm(channel, data, ack->DeliveryTag, ack->Multiple, true);
    if (const auto* nack = std::get_if<method::BasicNack>(&method))
        return onConfirm(channel, data, nack->DeliveryTag, nack->Multiple, false);
    if (const auto* cancel = std::get_if<method::BasicCancel>(&method)) {
        if (!cancel->NoWait) (void)append(channel, method::BasicCancelOk{.ConsumerTag = cancel->ConsumerTag});
        return events_.push_back(event::ConsumerCancelled{channel, cancel->ConsumerTag});
    }
    const std::size_t index = method.index();
    answer(data, index, std::move(method));
    if (state_ != State::Open) return;  // the answer was a violation
    if (index == indexOf<method::ChannelOpenOk>()) data.State = ChannelState::Open;
    if (index == indexOf<method::ChannelCloseOk>()) closeChannel(channel, std::nullopt);
}

// The broker's basic.ack or basic.nack of our publishes: one, or with `multiple` every one
// up to `tag`.
void Session::onConfirm(std::uint16_t channel, ChannelData& data, std::uint64_t tag, bool multiple, bool taken) {
    if (!data.Confirming) return violation(UnexpectedCommand());
    const auto first = data.Unconfirmed.begin();
    const auto last = multiple ? data.Unconfirmed.upper_bound(tag) : data.Unconfirmed.find(tag);
    const auto end = multiple ? last : (last == data.Unconfirmed.end() ? last : std::next(last));
    for (auto it = multiple ? first : last; it != end; ++it) {
        Expected<void> outcome;
        if (!taken) {
            outcome = std::unexpected(Error{kInternalError, "the broker did not take the message (basic.nack)"});
        } else if (it->second) {
            outcome = std::unexpected(*it->second);
        }
        events_.push_back(event::Confirmed{channel, it->first, std::move(outcome)});
    }
    data.Unconfirmed.erase(multiple ? first : last, end);
}

void Session::failConfirms(std::uint16_t channel, ChannelData& data, const Error& error) {
    for (const auto& [seq, returned] : data.Unconfirmed)
        events_.push_back(event::Confirmed{channel, seq, std::unexpected(error)});
    data.Unconfirmed.clear();
}

void Session::onContentHeader(std::uint16_t channel, ChannelData& data, const Frame& frame) {
    if (!data.Content || data.Content->Header) return violation(Error{kFrameError, "content header out of place"});
    auto header = DecodeContentHeader(frame.Payload);
    if (!header) return violation(header.error());
    data.Content->Dropping = header->BodySize > maxBodySize_;
    data.Content->Header = std::move(*header);
    completeDeliveryIfWhole(channel, data);
}

void Session::onContentBody(std::uint16_t channel, ChannelData& data, Frame& frame) {
    if (!data.Content || !data.Content->Header) return violation(Error{kFrameError, "content body out of place"});
    Incoming& content = *data.Content;
    if (frame.Payload.size() > content.Header->BodySize - content.Received)
        return violation(Error{kFrameError, "content body longer than its header said"});
    const std::uint64_t size = content.Header->BodySize;
    const bool first = content.Received == 0;
    content.Received += frame.Payload.size();
    if (content.Dropping) {
        // Read to its end and forgotten, so the next frames are understood.
    } else if (first && content.Received == size) {
        content.Body = std::move(frame.Payload);  // a body in one frame is kept as it came
    } else {
        // Room for the whole body at once spares copies as it grows; a forged size costs
        // at most the first step.
        if (first) content.Body.reserve(std::min<std::uint64_t>(size, kMaxUpfrontBodyReserve));
        content.Body.append(frame.Payload);
    }
    completeDeliveryIfWhole(channel, data);
}

void Session::completeDeliveryIfWhole(std::uint16_t channel, ChannelData& data) {
    Incoming& content = *data.Content;
    if (content.Received < content.Header->BodySize) return;
    std::optional<OversizedBody> oversized;
    if (content.Dropping) oversized = OversizedBody{.Size = content.Header->BodySize, .Limit = maxBodySize_};
    if (auto* returned = std::get_if<method::BasicReturn>(&content.Carrier)) {
        // Ours, as the broker could not route it: whichever publish it was is still
        // unconfirmed, and its ack, which follows, must not count as taken.
        const Error error{returned->ReplyCode, "message returned: " + returned->ReplyText};
        for (auto& [seq, returnedAs] : data.Unconfirmed) returnedAs = error;
        data.Content.reset();
        return;
    }
    if (auto* got = std::get_if<method::BasicGetOk>(&content.Carrier)) {
        const CallId id = content.GetCall;
        Expected<Method> reply = std::unexpected(Error{kContentTooLarge, oversized ? oversized->Text() : ""});
        if (!oversized) {
            got->Properties = std::move(content.Header->Properties);
            got->Body = std::move(content.Body);
            reply = std::move(*got);
        }
        data.Content.reset();
        events_.push_back(event::CallDone{id, std::move(reply)});
        return;
    }
    auto& deliver = std::get<method::BasicDeliver>(content.Carrier);
    Delivery delivery{
        .ConsumerTag = std::move(deliver.ConsumerTag),
        .DeliveryTag = deliver.DeliveryTag,
        .Redelivered = deliver.Redelivered,
        .Exchange = std::move(deliver.Exchange),
        .RoutingKey = std::move(deliver.RoutingKey),
        .Properties = std::move(content.Header->Properties),
        .Body = std::move(content.Body),
        .Oversized = oversized,
    };
    data.Content.reset();
    // After our channel.close the broker may still be delivering; nobody can settle those.
    if (data.State == ChannelState::Open) events_.push_back(event::Delivered{channel, std::move(delivery)});
}

void Session::onBrokerChannelClose(std::uint16_t channel, ChannelData& data, const method::ChannelClose& close) {
    (void)append(channel, method::ChannelCloseOk{});
    const Error error = brokerError(close.ReplyCode, close.ReplyText);
    // When both sides close at once, the broker's close answers ours.
    if (data.State == ChannelState::Closing && !data.Calls.empty() &&
        data.Calls.back().ReplyIndex == indexOf<method::ChannelCloseOk>()) {
        const CallId ours = data.Calls.back().Id;
        data.Calls.pop_back();
        events_.push_back(event::CallDone{ours, method::ChannelCloseOk{}});
    }
    failCalls(data, error);
    failConfirms(channel, data, error);
    closeChannel(channel, error);
}

void Session::onBrokerConnectionClose(const method::ConnectionClose& close) {
    (void)append(0, method::ConnectionCloseOk{});
    if (state_ == State::Closing) {
        answer(channels_[0], indexOf<method::ConnectionCloseOk>(), method::ConnectionCloseOk{});
        state_ = State::Closed;
        events_.push_back(event::ConnectionClosed{NotOpen()});
        return;
    }
    const Error error = brokerError(close.ReplyCode, close.ReplyText);
    failEverything(error);
}

// A reply must answer the oldest call of its channel; anything else means the two sides
// no longer agree on the conversation, and the connection cannot be trusted further.
void Session::answer(ChannelData& data, std::size_t replyIndex, Method reply) {
    if (data.Calls.empty() || data.Calls.front().ReplyIndex != replyIndex) return violation(UnexpectedCommand());
    const CallId id = data.Calls.front().Id;
    data.Calls.pop_front();
    events_.push_back(event::CallDone{id, std::move(reply)});
}

void Session::violation(const Error& error) {
    if (state_ == State::Closed) return;
    (void)append(0, method::ConnectionClose{.ReplyCode = error.Code, .ReplyText = error.Reason});
    failEverything(error);
}

void Session::failCalls(ChannelData& data, const Error& error) {
    for (const Pending& call : data.Calls) events_.push_back(event::CallDone{call.Id, std::unexpected(error)});
    data.Calls.clear();
}

void Session::failEverything(const Error& error) {
    for (auto& [number, data] : channels_) {
        failCalls(data, error);
        failConfirms(number, data, error);
    }
    channels_.clear();
    state_ = State::Closed;
    events_.push_back(event::ConnectionClosed{error});
}

void Session::closeChannel(std::uint16_t channel, std::optional<Error> byBroker) {
    failCalls(channels_[channel], NotOpen());
    failConfirms(channel, channels_[channel], NotOpen());
    channels_.erase(channel);
    events_.push_back(event::ChannelClosed{channel, std::move(byBroker)});
}

void Session::OnConnectionLost(const Error& reason) {
    if (state_ == State::Closed) return;
    failEverything(reason);
}

std::optional<Event> Session::NextEvent() {
    if (events_.empty()) return std::nullopt;
    Event next = std::move(events_.front());
    events_.pop_front();
    return next;
}

}  // namespace amqp
