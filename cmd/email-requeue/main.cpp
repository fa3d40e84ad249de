// email-requeue: lists the requests the service parked in <QUEUE_NAME>.failed, and moves
// all or some of them back to QUEUE_NAME with their attempts reset (see Usage()).
//
// Nothing is lost on any path: the parked messages are taken with basic.get and held
// unacknowledged; a moved one is acknowledged only once the broker confirmed its copy in
// QUEUE_NAME, and all the others go back to the failed queue, in their order, when the
// channel closes (also when the tool fails or is killed half-way). A failure after a copy
// and before its acknowledgement leaves that request both parked and queued: a duplicate
// at worst.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "amqp/channel.hpp"
#include "amqp/connection.hpp"
#include "config/config.hpp"
#include "parked.hpp"
#include "rabbitmq/retry.hpp"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

void say(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
}

int fail(std::string_view text) {
    say(stderr, "email-requeue: " + std::string(text));
    return kFailed;
}

std::uint64_t nowSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

asio::awaitable<int> run(const config::Config& cfg, const requeue::Options& options) {
    const std::string& queue = cfg.RabbitMQ.QueueName;
    const std::string failedQueue = queue + ".failed";
    const amqp::ConnectionLimits limits{.MaxBodySize = cfg.RabbitMQ.MaxMessageBytes};
    auto conn = co_await amqp::Connection::Open(cfg.RabbitMQ.URL, "en_US", limits);
    if (!conn) co_return fail("cannot connect to the broker: " + conn.error().Message());
    auto channel = co_await (*conn)->OpenChannel();
    if (!channel) co_return fail(channel.error().Message());
    // Passive: the tool creates no queue; one that is not there is an error worth a word.
    auto found = co_await (*channel)->QueueDeclare(failedQueue, amqp::QueueDeclareOptions{.Passive = true});
    if (!found) co_return fail("no queue " + failedQueue + ": " + found.error().Message());
    const bool moving = options.Move && !options.DryRun;
    if (moving) {
        if (auto selected = co_await (*channel)->ConfirmSelect(); !selected)
            co_return fail(selected.error().Message());
    }

    say(stdout, requeue::kListingHeader);
    std::size_t total = 0, matched = 0;
    const std::uint64_t now = nowSeconds();
    while (true) {
        auto got = co_await (*channel)->Get(failedQueue, false);
        if (!got) co_return fail("cannot read " + failedQueue + ": " + got.error().Message());
        if (!*got) break;
        const amqp::Delivery& message = **got;
        ++total;
        const requeue::Parked parked = requeue::Summarize(message);
        if (!requeue::Matches(parked, options, now)) continue;  // held until the channel closes
        if (moving) {
            const amqp::Properties properties = rabbitmq::ForReplay(message.Properties);
            auto copied = co_await (*channel)->Publish("", queue, properties, message.Body,
                                                       amqp::PublishOptions{.Mandatory = true});
            if (!copied) {
                co_return fail("cannot move a request to " + queue + ": " + copied.error().Message() + " (moved " +
                               std::to_string(matched) + "; the rest stay in " + failedQueue + ")");
            }
            if (auto acked = co_await (*channel)->Ack(message.DeliveryTag, false); !acked) {
                co_return fail("a request was copied to " + queue + " but stays in " + failedQueue + " as well: " +
                               acked.error().Message());
            }
        }
        ++matched;
        say(stdout, requeue::ListingLine(parked));
    }
    // The messages not moved go back to the failed queue with the channel.
    if (auto closed = co_await (*channel)->Close(); !closed) co_return fail(closed.error().Message());
    (void)co_await (*conn)->Close();
    say(stdout, requeue::Summary(options, failedQueue, queue, total, matched));
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = requeue::ParseArguments(args);
    if (!options) {
        say(stderr, "email-requeue: " + options.error().Message());
        say(stderr, "Try 'email-requeue --help' for more information.");
        return kUsage;
    }
    if (options->Help) {
        std::fputs(requeue::Usage().c_str(), stdout);
        return 0;
    }
    auto cfg = config::Load();
    if (!cfg) return fail(cfg.error().Message());

    asio::io_context io(1);
    int status = kFailed;
    asio::co_spawn(io, run(*cfg, *options), [&](std::exception_ptr failure, int result) {
        if (failure) std::rethrow_exception(failure);
        status = result;
        io.stop();
    });
    io.run();
    std::fflush(stdout);
    return status;
}
