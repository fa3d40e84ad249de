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
#include "platform/stop_signals.hpp"
#include "config/config.hpp"
#include "dkim/signer.hpp"
#include "io/loop_pool.hpp"
#include "io/wake_event.hpp"
#include "observe/endpoint.hpp"
#include "rabbitmq/consumer.hpp"

namespace {

// The stop signals and what a signal does: before the consumer runs it ends the process at
// once with status 0 (nothing is taken yet, nothing to settle); after, it wakes the stop.
class StopWatch {
public:
    StopWatch(asio::io_context& io, std::optional<base::platform::StopSignals>& sigChan, bool& finished,
              observe::Health& health)
        : state_(std::make_shared<State>(io, sigChan, finished, health)) {}

    // Asks for the signals; until then a signal ends the process the system's default way.
    void Watch() {
        auto signals = base::platform::NewStopSignals(state_->io);
        if (!signals) base::log::Fatal("Failed to ask for stop signals: " + signals.error().Message());
        state_->sigChan.emplace(std::move(*signals));
        asio::co_spawn(state_->io, wait(state_), asio::detached);
    }
    bool Watching() const { return state_->sigChan.has_value(); }

    // The consumer runs: a signal from now on stops it.
    void Started() { state_->started = true; }
    bool Signalled() const { return state_->signalled; }

    // Returns at the signal.
    asio::awaitable<void> Wait() {
        while (!state_->signalled) co_await state_->stop.Wait();
    }

private:
    struct State {
        State(asio::io_context& io, std::optional<base::platform::StopSignals>& sigChan, bool& finished,
              observe::Health& health)
            : io(io), sigChan(sigChan), finished(finished), health(health), stop(io.get_executor()) {}
        asio::io_context& io;
        std::optional<base::platform::StopSignals>& sigChan;
        bool& finished;
        observe::Health& health;
        bool started = false;
        bool signalled = false;
        io::WakeEvent stop;  // woken at the signal
    };

    static asio::awaitable<void> wait(std::shared_ptr<State> state) {
        co_await state->sigChan->Wait();
        base::log::Print("Shutdown signal received");
        state->health.Current = observe::Health::Phase::Stopping;
        state->signalled = true;
        if (state->started) {
            state->stop.WakeAll();
            co_return;
        }
        base::log::Print("Email service stopped gracefully");
        state->finished = true;
        state->io.stop();
    }

    std::shared_ptr<State> state_;
};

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
    // With reconnection on, start-up may wait long for a broker, so the stop signals are
    // asked for first; without, only once the service runs.
    StopWatch stop(io, sigChan, finished, health);
    if (cfg->RabbitMQ.Reconnect) stop.Watch();

    // The Sender keeps the signer (its copies share the key) as long as it lives.
    auto consumer = co_await rabbitmq::NewConsumer(*cfg, std::move(signer), &loops);
    if (!consumer) base::log::Fatal("Failed to create consumer: " + consumer.error().Message());
    if (auto started = co_await (*consumer)->Start(); !started) {
        base::log::Fatal("Failed to start consumer: " + started.error().Message());
    }
    stop.Started();
    health.BrokerFault = [consumer = *consumer] { return consumer->BrokerFault(); };
    health.RelaysDown = [consumer = *consumer] { return consumer->RelaysDown(); };
    if (!stop.Signalled()) health.Current = observe::Health::Phase::Consuming;
    base::log::Print("Email service started successfully");
    if (!stop.Watching()) stop.Watch();

    co_await stop.Wait();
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
