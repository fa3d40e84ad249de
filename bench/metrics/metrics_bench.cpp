// What the metrics cost the service, beside the clock reads they rest on: the updates one
// delivery makes on its way through a worker (busy gauge, SMTP time, outcome, processing
// time), made whether or not METRICS_ADDR is set, and the document of one scrape. The load
// bench's CPU per message (about 0.2 ms) is the scale to hold them against.
#include <benchmark/benchmark.h>

#include <chrono>

#include "observe/observe.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The three clock reads a delivery's timings take, without any metric.
void ClockReadsOfADelivery(benchmark::State& state) {
    for (auto _ : state) {
        const Clock::time_point arrived = Clock::now();
        const Clock::time_point connecting = Clock::now();
        benchmark::DoNotOptimize(since(connecting) + since(arrived));
    }
}
BENCHMARK(ClockReadsOfADelivery);

// The same reads with every update a sent delivery makes.
void UpdatesOfADelivery(benchmark::State& state) {
    observe::ServiceMetrics& metrics = observe::Service();
    for (auto _ : state) {
        const Clock::time_point arrived = Clock::now();
        metrics.WorkersBusy.Add(1);
        const Clock::time_point connecting = Clock::now();
        metrics.SmtpSeconds.Observe(since(connecting));
        metrics.BackoffSeconds.Set(0);
        metrics.Sent.Add();
        metrics.WorkersBusy.Add(-1);
        metrics.ProcessingSeconds.Observe(since(arrived));
    }
    benchmark::DoNotOptimize(metrics.Sent.Value());
}
BENCHMARK(UpdatesOfADelivery);

// One /metrics document, the process's figures from /proc included.
void Scrape(benchmark::State& state) {
    const observe::Health health;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = observe::Exposition(observe::Service(), health);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Scrape);

}  // namespace
