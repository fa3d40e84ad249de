#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Counters, gauges and histograms that any thread may update without a lock (relaxed
// atomics: a scrape sees each value whole, not a snapshot of all of them at one instant),
// and the Prometheus text exposition format (version 0.0.4) to show them in.
namespace metrics {

// atomic<double>::fetch_add, which not every standard library has yet.
inline void AtomicAdd(std::atomic<double>& target, double amount) noexcept {
    double current = target.load(std::memory_order_relaxed);
    while (!target.compare_exchange_weak(current, current + amount, std::memory_order_relaxed)) {
    }
}

class Counter {
public:
    void Add(std::uint64_t amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
    std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A counter of an amount that need not be whole, such as seconds spent: it only grows.
class RealCounter {
public:
    void Add(double amount) noexcept { AtomicAdd(value_, amount); }
    double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

class Gauge {
public:
    void Set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
    void Add(double amount) noexcept { AtomicAdd(value_, amount); }
    double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Observations counted into fixed buckets by their upper bounds (ascending, +Inf implied).
class Histogram {
public:
    static constexpr std::size_t kMaxBounds = 16;

    // At most kMaxBounds bounds, ascending; more are ignored.
    explicit Histogram(std::initializer_list<double> bounds);

    void Observe(double value) noexcept;

    std::span<const double> Bounds() const noexcept { return {bounds_.data(), size_}; }
    // Observations at most Bounds()[i]; index Bounds().size() is every observation.
    std::uint64_t Cumulative(std::size_t i) const noexcept;
    std::uint64_t Count() const noexcept { return Cumulative(size_); }
    double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

private:
    std::array<double, kMaxBounds> bounds_{};
    std::size_t size_ = 0;
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> counts_{};  // per bucket, not cumulative
    std::atomic<double> sum_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes one exposition document. Families are written whole, one after another: first
// Family() with the name, help and type, then that family's samples.
class TextWriter {
public:
    enum class Type { Counter, Gauge, Histogram };

    void Family(std::string_view name, std::string_view help, Type type);
    void Sample(std::string_view name, Labels labels, double value);
    void Sample(std::string_view name, Labels labels, std::uint64_t value);
    void Sample(std::string_view name, double value) { Sample(name, {}, value); }
    // A whole histogram family's samples: _bucket for every bound and +Inf, _sum, _count.
    void HistogramSamples(std::string_view name, const Histogram& histogram);

    const std::string& Text() const { return text_; }

private:
    void sampleStart(std::string_view name, Labels labels);

    std::string text_;
};

// The exposition form of a sample value: shortest round-trip decimal, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

// A label value escaped for the exposition: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
