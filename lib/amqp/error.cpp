#include "amqp/error.hpp"

#include "base/quote.hpp"

namespace amqp {

std::string Error::Text() const {
    std::string text = "Exception (";
    text.append(std::to_string(Code)).append(") Reason: ").append(base::Quote(Reason));
    return text;
}

Error NoSharedMechanism() { return {kAccessRefused, "SASL could not negotiate a shared mechanism"}; }
Error CredentialsRefused() { return {kAccessRefused, "username or password not allowed"}; }
Error VhostRefused() { return {kAccessRefused, "no access to this vhost"}; }
Error NotOpen() { return {kChannelError, "channel/connection is not open"}; }
Error UnexpectedCommand() { return {kCommandInvalid, "unexpected command received"}; }
Error HeartbeatTimeout() { return {kFrameError, "no frame from the broker within three half heartbeat intervals"}; }
Error Malformed(std::string_view what) { return {kFrameError, std::string(what)}; }
Error TaskFailed(std::string_view task, std::string_view what) {
    std::string reason = "the connection's ";
    reason.append(task).append(" failed: ").append(what);
    return {kInternalError, std::move(reason)};
}

}  // namespace amqp
