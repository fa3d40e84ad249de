#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

TEST(Histogram, CountsEachObservationIntoTheFirstBucketThatHoldsIt) {
    metrics::Histogram histogram{0.1, 1, 10};
    for (double value : {0.05, 0.1, 0.5, 1.0, 9.0, 11.0, 1e9}) histogram.Observe(value);
    EXPECT_EQ(histogram.Cumulative(0), 2u);  // at most 0.1: the bound itself included
    EXPECT_EQ(histogram.Cumulative(1), 4u);
    EXPECT_EQ(histogram.Cumulative(2), 5u);
    EXPECT_EQ(histogram.Count(), 7u);
    EXPECT_DOUBLE_EQ(histogram.Sum(), 0.05 + 0.1 + 0.5 + 1.0 + 9.0 + 11.0 + 1e9);
}

TEST(Histogram, LosesNoObservationUnderConcurrentUpdates) {
    metrics::Histogram histogram{1};
    metrics::Counter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                histogram.Observe(i % 2 == 0 ? 0.5 : 2.0);
                counter.Add();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(histogram.Count(), 40000u);
    EXPECT_EQ(histogram.Cumulative(0), 20000u);
    EXPECT_DOUBLE_EQ(histogram.Sum(), 20000 * 0.5 + 20000 * 2.0);
    EXPECT_EQ(counter.Value(), 40000u);
}

TEST(FormatValue, WritesTheShortestExactFormAndTheSpecialValues) {
    EXPECT_EQ(metrics::FormatValue(0), "0");
    EXPECT_EQ(metrics::FormatValue(0.25), "0.25");
    EXPECT_EQ(metrics::FormatValue(1e21), "1e+21");
    EXPECT_EQ(metrics::FormatValue(-3), "-3");
    EXPECT_EQ(metrics::FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(metrics::FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(metrics::FormatValue(std::nan("")), "NaN");
}

TEST(TextWriter, WritesFamiliesSamplesAndWholeHistograms) {
    metrics::TextWriter out;
    out.Family("email_deliveries_total", "Deliveries.", metrics::TextWriter::Type::Counter);
    out.Sample("email_deliveries_total", {{"outcome", "sent"}, {"odd", "a\"b\\c\nd"}}, std::uint64_t{3});
    out.Family("email_workers", "Workers.", metrics::TextWriter::Type::Gauge);
    out.Sample("email_workers", 5.0);
    metrics::Histogram histogram{0.5, 2};
    histogram.Observe(1);
    histogram.Observe(0.25);
    out.Family("d_seconds", "Durations.", metrics::TextWriter::Type::Histogram);
    out.HistogramSamples("d_seconds", histogram);
    EXPECT_EQ(out.Text(),
              "# HELP email_deliveries_total Deliveries.\n"
              "# TYPE email_deliveries_total counter\n"
              "email_deliveries_total{outcome=\"sent\",odd=\"a\\\"b\\\\c\\nd\"} 3\n"
              "# HELP email_workers Workers.\n"
              "# TYPE email_workers gauge\n"
              "email_workers 5\n"
              "# HELP d_seconds Durations.\n"
              "# TYPE d_seconds histogram\n"
              "d_seconds_bucket{le=\"0.5\"} 1\n"
              "d_seconds_bucket{le=\"2\"} 2\n"
              "d_seconds_bucket{le=\"+Inf\"} 2\n"
              "d_seconds_sum 1.25\n"
              "d_seconds_count 2\n");
}

}  // namespace
