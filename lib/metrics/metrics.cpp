#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {

Histogram::Histogram(std::initializer_list<double> bounds) {
    for (double bound : bounds) {
        if (size_ == kMaxBounds) break;
        bounds_[size_++] = bound;
    }
}

void Histogram::Observe(double value) noexcept {
    const auto end = bounds_.begin() + static_cast<std::ptrdiff_t>(size_);
    const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), end, value) - bounds_.begin());
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    AtomicAdd(sum_, value);
}

std::uint64_t Histogram::Cumulative(std::size_t i) const noexcept {
    std::uint64_t total = 0;
    for (std::size_t b = 0; b <= std::min(i, size_); ++b) total += counts_[b].load(std::memory_order_relaxed);
    return total;
}

std::string FormatValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    std::array<char, 32> digits{};
    const auto [end, fault] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)fault;  // 32 characters hold the shortest form of any double
    return std::string(digits.data(), end);
}

std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

void TextWriter::Family(std::string_view name, std::string_view help, Type type) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ");
    text_.append(type == Type::Counter ? "counter" : type == Type::Gauge ? "gauge" : "histogram").append("\n");
}

void TextWriter::sampleStart(std::string_view name, Labels labels) {
    text_.append(name);
    if (labels.size() == 0) {
        text_.push_back(' ');
        return;
    }
    char separator = '{';
    for (const auto& [label, value] : labels) {
        text_.push_back(separator);
        text_.append(label).append("=\"").append(EscapeLabelValue(value)).append("\"");
        separator = ',';
    }
    text_.append("} ");
}

void TextWriter::Sample(std::string_view name, Labels labels, double value) {
    sampleStart(name, labels);
    text_.append(FormatValue(value)).push_back('\n');
}

void TextWriter::Sample(std::string_view name, Labels labels, std::uint64_t value) {
    sampleStart(name, labels);
    text_.append(std::to_string(value)).push_back('\n');
}

void TextWriter::HistogramSamples(std::string_view name, const Histogram& histogram) {
    const std::string bucket = std::string(name) + "_bucket";
    const std::span<const double> bounds = histogram.Bounds();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const std::string le = FormatValue(bounds[i]);
        Sample(bucket, {{"le", le}}, histogram.Cumulative(i));
    }
    // One read of the total, so that the +Inf bucket and the count agree.
    const std::uint64_t total = histogram.Count();
    Sample(bucket, {{"le", "+Inf"}}, total);
    Sample(std::string(name) + "_sum", {}, histogram.Sum());
    Sample(std::string(name) + "_count", {}, total);
}

}  // namespace metrics
