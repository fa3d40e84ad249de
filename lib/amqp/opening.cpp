#include "amqp/opening.hpp"

#include "amqp/client_properties.hpp"
#include "amqp/error.hpp"
#include "amqp/method.hpp"
#include "amqp/sasl.hpp"
#include "base/wipe.hpp"

namespace amqp {
namespace {

// The method of a method frame on channel 0 when it is a T; nullopt for anything else.
template <class T>
std::optional<T> connectionMethod(const Frame& frame) {
    if (frame.Type != FrameType::Method || frame.Channel != 0) return std::nullopt;
    auto method = DecodeMethod(frame.Payload);
    if (!method || !std::holds_alternative<T>(*method)) return std::nullopt;
    return std::get<T>(std::move(*method));
}

base::Status appendMethod(std::string& out, const Method& method) {
    if (auto appended = AppendMethodFrame(out, 0, method, kFrameMinSize); !appended)
        return base::Fail(appended.error().ToError());
    return {};
}

}  // namespace

OpeningSettings SettingsFrom(const URI& uri, std::string_view locale) {
    return OpeningSettings{
        .Username = uri.Username,
        .Password = uri.Password,
        .Vhost = uri.Vhost,
        .Mechanisms = uri.AuthMechanisms,
        .ChannelMax = uri.ChannelMax,
        .Heartbeat = uri.Heartbeat,
        .Locale = std::string(locale),
    };
}

base::Result<bool> Opening::OnFrame(const Frame& frame, std::string& out) {
    // Heartbeats may start as soon as tune-ok is sent; they carry nothing for the opening.
    if (frame.Type == FrameType::Heartbeat) return false;
    switch (phase_) {
        case Phase::AwaitingStart: return onStart(frame, out);
        case Phase::AwaitingTune: return onTune(frame, out);
        case Phase::AwaitingOpenOk: return onOpenOk(frame);
        case Phase::Open:
        case Phase::Failed: break;
    }
    return fail(UnexpectedCommand().ToError());
}

base::Result<bool> Opening::onStart(const Frame& frame, std::string& out) {
    const auto start = connectionMethod<method::ConnectionStart>(frame);
    if (!start) return fail(UnexpectedCommand().ToError());
    const auto mechanism = ChooseMechanism(settings_.Mechanisms, start->Mechanisms);
    if (!mechanism) return fail(NoSharedMechanism().ToError());
    // The response holds the password. It is put in only once `out` has room for the whole
    // frame (measured without it), so the frame is built in place and nothing reallocated
    // leaves a copy behind; the response and the password are wiped as soon as it is.
    Method startOk = method::ConnectionStartOk{
        .ClientProperties = ClientProperties(),
        .Mechanism = std::string(MechanismName(*mechanism)),
        .Response = {},
        .Locale = settings_.Locale,
    };
    const auto bare = EncodeMethodFrame(0, startOk, 0);
    if (!bare) return fail(bare.error().ToError());
    std::string& response = std::get<method::ConnectionStartOk>(startOk).Response;
    response = SaslResponse(*mechanism, settings_.Username, settings_.Password);
    out.reserve(out.size() + bare->size() + response.size());
    const base::Status sent = appendMethod(out, startOk);
    base::Wipe(response);
    base::Wipe(settings_.Password);
    if (!sent) return fail(sent.error());
    phase_ = Phase::AwaitingTune;
    return false;
}

base::Result<bool> Opening::onTune(const Frame& frame, std::string& out) {
    const auto tune = connectionMethod<method::ConnectionTune>(frame);
    if (!tune) return fail(CredentialsRefused().ToError());
    tuned_ = Negotiate(*tune, settings_.ChannelMax, settings_.Heartbeat);
    const method::ConnectionTuneOk tuneOk{
        .ChannelMax = tuned_.ChannelMax, .FrameMax = tuned_.FrameMax, .Heartbeat = tuned_.Heartbeat};
    if (auto sent = appendMethod(out, tuneOk); !sent) return fail(sent.error());
    // A vhost name too long for its field is refused here, before it could be cut.
    if (auto sent = appendMethod(out, method::ConnectionOpen{.VirtualHost = settings_.Vhost}); !sent)
        return fail(VhostRefused().ToError());
    phase_ = Phase::AwaitingOpenOk;
    return false;
}

base::Result<bool> Opening::onOpenOk(const Frame& frame) {
    if (!connectionMethod<method::ConnectionOpen::Reply>(frame)) return fail(VhostRefused().ToError());
    phase_ = Phase::Open;
    return true;
}

base::Result<bool> Opening::fail(base::Error error) {
    phase_ = Phase::Failed;
    return base::Fail(std::move(error));
}

Opening::~Opening() { base::Wipe(settings_.Password); }

base::Error Opening::FailureFor(const base::Error& cause) const {
    switch (phase_) {
        case Phase::AwaitingTune: return CredentialsRefused().ToError();
        case Phase::AwaitingOpenOk: return VhostRefused().ToError();
        case Phase::AwaitingStart:
        case Phase::Open:
        case Phase::Failed: break;
    }
    return cause;
}

}  // namespace amqp
