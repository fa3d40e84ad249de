// The e-mail service: consumes the request queue until SIGINT or SIGTERM, then stops its
// workers after their current delivery. All settings come from the environment; command-line
// arguments are ignored.

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/log.hpp"
#include "base/stop_signals.hpp"
#include "config/config.hpp"
#include "observe/endpoint.hpp"
#include "rabbitmq/consumer.hpp"

namespace {

// Start order, serving and the orderly stop. A failed start is fatal and cleans nothing up:
// what is open ends with the process.
asio::awaitable<void> run(asio::io_context& io, std::optional<base::platform::StopSignals>& sigChan) {
    // The log's format first, so that every line after it, a fatal one included, has it.
    const auto logFormat = config::LoadLogFormat();
    if (logFormat && *logFormat == config::LogFormat::Json) base::log::SetFormat(base::log::Format::Json);
    auto cfg = config::Load();
    if (!cfg) base::log::Fatal("Failed to load config: " + cfg.error().Message());
    for (const std::string& note : config::StartNotes(*cfg)) base::log::Print(note);

    // Opened before the broker connection, so that a probe sees the start; with
    // METRICS_ADDR unset no socket is opened. The health lives as long as the process: a
    // request the endpoint took in may still be answered while this coroutine ends.
    static observe::Health health;
    std::shared_ptr<http::Server> endpoint;
    if (cfg->App.Metrics.Port != 0) {
        auto listening = observe::StartEndpoint(io.get_executor(), cfg->App.Metrics, observe::Service(), health);
        if (!listening) base::log::Fatal("Failed to start metrics endpoint: " + listening.error().Message());
        endpoint = std::move(*listening);
    }

    auto consumer = co_await rabbitmq::NewConsumer(*cfg);
    if (!consumer) base::log::Fatal("Failed to create consumer: " + consumer.error().Message());

    if (auto started = co_await (*consumer)->Start(); !started) {
        base::log::Fatal("Failed to start consumer: " + started.error().Message());
    }
    health.BrokerFault = [consumer = *consumer] { return std::string(consumer->BrokerFault()); };
    health.Current = observe::Health::Phase::Consuming;
    base::log::Print("Email service started successfully");

    // Asked for only now: until here a signal ends the process the system's default way.
    auto signals = base::platform::NewStopSignals(io);
    if (!signals) base::log::Fatal("Failed to ask for stop signals: " + signals.error().Message());
    sigChan.emplace(std::move(*signals));
    co_await sigChan->Wait();
    base::log::Print("Shutdown signal received");
    health.Current = observe::Health::Phase::Stopping;

    co_await (*consumer)->Stop();
    if (endpoint) endpoint->Close();
    base::log::Print("Email service stopped gracefully");
}

void rethrowFailure(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int main() {
    // One thread runs every handler; the name lookup threads only hand their results back.
    asio::io_context io(1);
    // Lives in main's frame so that the request for signals, once made, is never withdrawn:
    // a late signal during the last steps is caught and dropped.
    std::optional<base::platform::StopSignals> sigChan;
    bool finished = false;
    asio::co_spawn(io, run(io, sigChan), [&](std::exception_ptr failure) {
        rethrowFailure(failure);
        finished = true;
        // Tasks of the broker client that may still be pending end with the process.
        io.stop();
    });
    // The lines a handler prints go out in one write once it returns: a delivery's lines
    // cost a write or two instead of one each.
    base::log::LineBatch logLines;
    while (io.run_one() != 0) logLines.Flush();
    if (!finished) return EXIT_FAILURE;
    // Ends the process without unwinding main's frame, which would hand the signals back to
    // their default handling before the process is gone.
    std::exit(EXIT_SUCCESS);
}
