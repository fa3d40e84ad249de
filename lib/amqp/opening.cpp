#include "amqp/opening.hpp"

#include "amqp/client_properties.hpp"
#include "amqp/error.hpp"
#include "amqp/method.hpp"
#include "amqp/sasl.hpp"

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
    auto frame = EncodeMethodFrame(0, method, FrameMinSize);
    if (!frame) return base::Fail(frame.error().ToError());
    out.append(*frame);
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
    const method::ConnectionStartOk startOk{
        .ClientProperties = ClientProperties(),
        .Mechanism = std::string(MechanismName(*mechanism)),
        .Response = SaslResponse(*mechanism, settings_.Username, settings_.Password),
        .Locale = settings_.Locale,
    };
    if (auto sent = appendMethod(out, startOk); !sent) return fail(sent.error());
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
    if (!connectionMethod<method::ConnectionOpenOk>(frame)) return fail(VhostRefused().ToError());
    phase_ = Phase::Open;
    return true;
}

base::Result<bool> Opening::fail(base::Error error) {
    phase_ = Phase::Failed;
    return base::Fail(std::move(error));
}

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
