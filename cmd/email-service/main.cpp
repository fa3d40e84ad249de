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
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/log.hpp"
#include "base/stop_signals.hpp"
#include "config/config.hpp"
#include "dkim/signer.hpp"
#include "io/loop_pool.hpp"
#include "io/wake_event.hpp"
#include "observe/endpoint.hpp"
#include "rabbitmq/consumer.hpp"

namespace {

// The metrics and health endpoint, when METRICS_ADDR asks for one. The health lives as long
// as the process: a request the endpoint took in may still be answered while run ends.
struct Observed {
    observe::Health& health;
    std::shared_ptr<http::Server> endpoint;
};

// With reconnection on, start-up may wait long for a broker, so the stop signals are asked
// for first: a signal before the consumer runs ends the process at once with status 0
// (nothing is taken yet, nothing to settle); after, it stops the consumer as usual.
asio::awaitable<void> runReconnecting(io::LoopPool& loops, const config::Config& cfg,
                                      std::optional<base::platform::StopSignals>& sigChan, bool& finished,
                                      Observed observed) {
    asio::io_context& io = loops.Home();
    auto signals = base::platform::NewStopSignals(io);
    if (!signals) base::log::Fatal("Failed to ask for stop signals: " + signals.error().Message());
    sigChan.emplace(std::move(*signals));

    struct State {
        explicit State(asio::io_context& io) : stop(io.get_executor()) {}
        bool started = false;
        bool signalled = false;
        io::WakeEvent stop;  // woken at the signal
    };
    const auto state = std::make_shared<State>(io);
    asio::co_spawn(
        io,
        [&io, &sigChan, &finished, state, &health = observed.health]() -> asio::awaitable<void> {
            co_await sigChan->Wait();
            base::log::Print("Shutdown signal received");
            health.Current = observe::Health::Phase::Stopping;
            state->signalled = true;
            if (state->started) {
                state->stop.WakeAll();
                co_return;
            }
            base::log::Print("Email service stopped gracefully");
            finished = true;
            io.stop();
        },
        asio::detached);

    auto consumer = co_await rabbitmq::NewConsumer(cfg, &loops);
    if (!consumer) base::log::Fatal("Failed to create consumer: " + consumer.error().Message());
    if (auto started = co_await (*consumer)->Start(); !started) {
        base::log::Fatal("Failed to start consumer: " + started.error().Message());
    }
    state->started = true;
    observed.health.BrokerFault = [consumer = *consumer] { return consumer->BrokerFault(); };
    if (!state->signalled) observed.health.Current = observe::Health::Phase::Consuming;
    base::log::Print("Email service started successfully");

    while (!state->signalled) co_await state->stop.Wait();
    co_await (*consumer)->Stop();
    if (observed.endpoint) observed.endpoint->Close();
    base::log::Print("Email service stopped gracefully");
}

// Start order, serving and the orderly stop, on the home loop. A failed start is fatal and
// cleans nothing up: what is open ends with the process.
asio::awaitable<void> run(io::LoopPool& loops, const config::Config* cfg,
                          std::optional<base::platform::StopSignals>& sigChan, bool& finished) {
    asio::io_context& io = loops.Home();
    // The key is read once, here: a key that cannot sign stops the start before any
    // message is taken. The error names the file, never its bytes.
    std::optional<dkim::Signer> signer;
    if (cfg->Email.DKIM.Enabled()) {
        auto loaded = dkim::LoadSigner(cfg->Email.DKIM.Domain, cfg->Email.DKIM.Selector, cfg->Email.DKIM.KeyFile);
        if (!loaded) base::log::Fatal("Failed to load DKIM key: " + loaded.error().Message());
        signer.emplace(std::move(*loaded));
        base::log::Print("Signing with DKIM as " + signer->Selector() + "._domainkey." + signer->Domain() + " (" +
                         std::string(dkim::AlgorithmName(signer->SigningAlgorithm())) + ")");
    }

    // Opened before the broker connection, so that a probe sees the start; with
    // METRICS_ADDR unset no socket is opened.
    static observe::Health health;
    std::shared_ptr<http::Server> endpoint;
    if (cfg->App.Metrics.Port != 0) {
        auto listening = observe::StartEndpoint(io.get_executor(), cfg->App.Metrics, observe::Service(), health);
        if (!listening) base::log::Fatal("Failed to start metrics endpoint: " + listening.error().Message());
        endpoint = std::move(*listening);
    }
    if (cfg->RabbitMQ.Reconnect) {
        co_await runReconnecting(loops, *cfg, sigChan, finished, Observed{health, std::move(endpoint)});
        co_return;
    }

    auto consumer = co_await rabbitmq::NewConsumer(*cfg, &loops);
    if (!consumer) base::log::Fatal("Failed to create consumer: " + consumer.error().Message());

    if (auto started = co_await (*consumer)->Start(); !started) {
        base::log::Fatal("Failed to start consumer: " + started.error().Message());
    }
    health.BrokerFault = [consumer = *consumer] { return consumer->BrokerFault(); };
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
    // The log's format first, so that every line after it, a fatal one included, has it.
    const auto logFormat = config::LoadLogFormat();
    if (logFormat && *logFormat == config::LogFormat::Json) base::log::SetFormat(base::log::Format::Json);
    const auto cfg = config::Load();
    if (!cfg) base::log::Fatal("Failed to load config: " + cfg.error().Message());
    for (const std::string& note : config::StartNotes(*cfg)) base::log::Print(note);

    // IO_THREADS loops: home on this thread, the others on threads of their own, started
    // here (none with one loop); the name lookup threads only hand their results back.
    io::LoopPool loops(cfg->App.IoThreads);
    loops.Start();
    // Lives in main's frame so that the request for signals, once made, is never withdrawn:
    // a late signal during the last steps is caught and dropped.
    std::optional<base::platform::StopSignals> sigChan;
    bool finished = false;
    asio::co_spawn(loops.Home(), run(loops, &*cfg, sigChan, finished), [&](std::exception_ptr failure) {
        rethrowFailure(failure);
        finished = true;
        // Tasks of the broker client that may still be pending end with the process.
        loops.Home().stop();
    });
    // Each handler's lines go out in one write once it returns: a delivery's lines cost a
    // write or two instead of one each.
    loops.RunHome();
    // The workers have ended and the kept connections are closed: what the other loops
    // still hold (a lookup's late answer) ends with them.
    loops.Stop();
    loops.Join();
    if (!finished) return EXIT_FAILURE;
    // Ends the process without unwinding main's frame, which would hand the signals back to
    // their default handling before the process is gone.
    std::exit(EXIT_SUCCESS);
}
