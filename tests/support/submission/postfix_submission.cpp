#include "submission/postfix_submission.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "smtp/client.hpp"

namespace rig {

PostfixLogin RigLogin(const PostfixSettings& settings) { return {settings.host, settings.user, settings.password}; }

base::Status SubmitToPostfix(const PostfixSettings& settings, const PostfixLogin& login, std::string_view from,
                             std::string_view recipient, std::string_view message) {
    const std::string address = login.host + ":" + std::to_string(settings.submissionPort);
    const std::array<std::string_view, 1> recipients = {recipient};
    const std::array<std::string_view, 1> pieces = {message};
    const smtp::Submission submission{{login.host, settings.submissionPort, address},
                                      {"", login.user, login.password, login.host},
                                      from,
                                      recipients,
                                      pieces};
    // Bounds for a server that hangs, far above what a working one needs.
    smtp::TimeLimits limits;
    limits.Connect = limits.Greeting = limits.Command = limits.DataCommand = limits.DataBlock = limits.DataEnd =
        std::chrono::seconds(30);
    asio::io_context io;
    std::optional<base::Status> result;
    asio::co_spawn(io, smtp::SendMail(submission, limits),
                   [&](std::exception_ptr, base::Status status) { result = std::move(status); });
    io.run();
    return result.value_or(base::Fail("the submission never finished"));
}

}  // namespace rig
