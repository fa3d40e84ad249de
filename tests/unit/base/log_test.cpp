#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "log_capture/standard_error.hpp"

namespace {

std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(LogFormat, PadsEveryFieldAndEndsWithOneLineFeed) {
    EXPECT_EQ(base::log::FormatLine(makeTime(2026, 1, 2, 3, 4, 5), "Email service started successfully"),
              "2026/01/02 03:04:05 Email service started successfully\n");
    EXPECT_EQ(base::log::FormatLine(makeTime(2026, 12, 31, 23, 59, 59), ""), "2026/12/31 23:59:59 \n");
    EXPECT_EQ(base::log::FormatLine(makeTime(987, 1, 1, 0, 0, 0), "x"), "0987/01/01 00:00:00 x\n");
    EXPECT_EQ(base::log::FormatLine(makeTime(12026, 1, 1, 0, 0, 0), "x"), "12026/01/01 00:00:00 x\n");
}

TEST(LogFormat, JsonLineCarriesTimeWithOffsetTextAndFields) {
    const std::tm t = makeTime(2026, 12, 16, 9, 30, 5);
    EXPECT_EQ(base::log::FormatJsonLine(t, 7, 3600, "Email service started successfully", {}),
              "{\"time\":\"2026-12-16T09:30:05.007+01:00\",\"msg\":\"Email service started successfully\"}\n");
    EXPECT_EQ(base::log::FormatJsonLine(t, 999, -(5 * 3600 + 30 * 60), "x", {}),
              "{\"time\":\"2026-12-16T09:30:05.999-05:30\",\"msg\":\"x\"}\n");
    EXPECT_EQ(base::log::FormatJsonLine(t, 0, 0, "Worker 3: Failed to process email: failed",
                                        {.Worker = 3, .To = "a@b", .Outcome = "requeued", .Error = "failed"}),
              "{\"time\":\"2026-12-16T09:30:05.000+00:00\",\"msg\":\"Worker 3: Failed to process email: failed\","
              "\"worker\":3,\"to\":\"a@b\",\"outcome\":\"requeued\",\"error\":\"failed\"}\n");
}

// Whatever the text, the line is one JSON line: quotes, backslashes and controls escaped,
// text that is valid UTF-8 kept, invalid bytes replaced.
TEST(LogFormat, JsonEscapesEveryTextIntoOneLine) {
    const std::tm t = makeTime(2026, 1, 1, 0, 0, 0);
    const std::string line = base::log::FormatJsonLine(
        t, 0, 0, "550 5.1.1 no\r\n550 such \"user\" \\ \x1b[31m\x7f caf\xc3\xa9 \xff", {.To = "x\ny"});
    EXPECT_EQ(line,
              "{\"time\":\"2026-01-01T00:00:00.000+00:00\",\"msg\":\"550 5.1.1 no\\r\\n550 such \\\"user\\\" \\\\ "
              "\\u001b[31m\\u007f caf\xc3\xa9 \xef\xbf\xbd\",\"to\":\"x\\ny\"}\n");
}

// The recipient is the request's text: the JSON line carries at most its first 256 bytes.
TEST(LogFormat, JsonCutsTheRecipient) {
    const std::tm t = makeTime(2026, 1, 1, 0, 0, 0);
    const std::string to(100012, 'x');
    EXPECT_EQ(base::log::FormatJsonLine(t, 0, 0, "m", {.To = to}),
              "{\"time\":\"2026-01-01T00:00:00.000+00:00\",\"msg\":\"m\",\"to\":\"" + std::string(256, 'x') +
                  "... (100012 bytes)\"}\n");
}

// Standard error captured for the life of the fixture; each test reads it once or more.
class CapturedStandardError : public testing::Test {
protected:
    // The lines written so far, time stamps and all.
    std::vector<std::string> lines() {
        for (std::string& line : capture_.TakeLines()) lines_.push_back(std::move(line));
        return lines_;
    }

private:
    logcapture::StandardError capture_;
    std::vector<std::string> lines_;
};

TEST_F(CapturedStandardError, ConcurrentLinesNeverTear) {
    constexpr int kThreads = 16;
    constexpr int kLinesEach = 500;
    // Long messages make a torn write likely if lines were written in pieces.
    const std::string padding(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLinesEach; ++i) {
                base::log::Print("Worker " + std::to_string(t) + ": line " + std::to_string(i) + " " + padding);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines()) {
        int worker = -1, number = -1, consumed = 0;
        const int fields = std::sscanf(line.c_str(), "%*4d/%*2d/%*2d %*2d:%*2d:%*2d Worker %d: line %d %n", &worker,
                                       &number, &consumed);
        ASSERT_EQ(fields, 2) << "torn line: " << line;
        ASSERT_EQ(line.substr(static_cast<std::size_t>(consumed)), padding) << "torn line: " << line;
        ASSERT_TRUE(logcapture::StartsWithTimeStamp(line)) << "torn line: " << line;
        seen.emplace(worker, number);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

// Each event loop's thread holds a batch and flushes it after every handler: batches of
// several threads go out whole, never mixed inside a line, each thread's lines in order.
TEST_F(CapturedStandardError, BatchesOfSeveralThreadsNeverTear) {
    constexpr int kThreads = 8;
    constexpr int kHandlers = 200;
    constexpr int kLinesPerHandler = 3;
    const std::string padding(200, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding] {
            base::log::LineBatch batch;
            for (int h = 0; h < kHandlers; ++h) {
                for (int i = 0; i < kLinesPerHandler; ++i) {
                    base::log::Print("Worker " + std::to_string(t) + ": line " +
                                     std::to_string(h * kLinesPerHandler + i) + " " + padding);
                }
                batch.Flush();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<int> last(kThreads, -1);
    std::size_t count = 0;
    for (const auto& line : lines()) {
        int worker = -1, number = -1, consumed = 0;
        const int fields = std::sscanf(line.c_str(), "%*4d/%*2d/%*2d %*2d:%*2d:%*2d Worker %d: line %d %n", &worker,
                                       &number, &consumed);
        ASSERT_EQ(fields, 2) << "torn line: " << line;
        ASSERT_TRUE(worker >= 0 && worker < kThreads) << line;
        ASSERT_EQ(line.substr(static_cast<std::size_t>(consumed)), padding) << "torn line: " << line;
        EXPECT_EQ(number, last[worker] + 1) << "out of order: " << line;
        last[worker] = number;
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kHandlers * kLinesPerHandler));
}

// Held lines reach standard error only at a flush, whole and in order; another thread's
// line meanwhile goes out at once, ahead of them.
TEST_F(CapturedStandardError, BatchHoldsTheThreadsLinesUntilFlushed) {
    base::log::LineBatch batch;
    base::log::Print("first held");
    base::log::Print("second held");
    std::thread([] { base::log::Print("from another thread"); }).join();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].ends_with(" from another thread"));

    batch.Flush();
    const auto written = lines();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_TRUE(logcapture::StartsWithTimeStamp(written[1]) && written[1].ends_with(" first held"));
    EXPECT_TRUE(logcapture::StartsWithTimeStamp(written[2]) && written[2].ends_with(" second held"));

    base::log::Print("held again");
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(CapturedStandardError, LinesHeldAtTheBatchsEndAreWritten) {
    {
        base::log::LineBatch batch;
        base::log::Print("last words");
    }
    base::log::Print("after the batch");
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[0].ends_with(" last words"));
    EXPECT_TRUE(written[1].ends_with(" after the batch"));
}

// Text searched with std::regex (what a death test wrote, a captured line): GoogleTest's own
// expressions on Windows know neither brackets nor counts.
testing::Matcher<const std::string&> containsRegex(const char* pattern) {
    return testing::Truly([expression = std::regex(pattern)](const std::string& text) {
        return std::regex_search(text, expression);
    });
}

// The JSON format keeps the one-write-per-line rule and the batch: the held lines go out
// together, each a whole object.
TEST_F(CapturedStandardError, JsonLinesAreWholeObjectsAndBatched) {
    base::log::SetFormat(base::log::Format::Json);
    {
        base::log::LineBatch batch;
        base::log::Print("Processing email for: a@b", {.To = "a@b"});
        base::log::Print("Worker 0: Successfully sent email to a@b", {.Worker = 0, .To = "a@b", .Outcome = "sent"});
        EXPECT_TRUE(lines().empty());
    }
    base::log::SetFormat(base::log::Format::Text);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_THAT(written[0], containsRegex(R"(^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}","msg":"Processing email for: a@b","to":"a@b"\}$)"));
    EXPECT_TRUE(written[1].ends_with(R"("msg":"Worker 0: Successfully sent email to a@b","worker":0,"to":"a@b","outcome":"sent"})"));
}

TEST(LogFatal, WritesTheLineAndExitsWithStatusOne) {
    EXPECT_EXIT(base::log::Fatal("Failed to load config: boom"), testing::ExitedWithCode(1),
                containsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to load config: boom\n$"));
}

TEST(LogFatal, WritesHeldLinesBeforeItsOwn) {
    EXPECT_EXIT(
        {
            base::log::LineBatch batch;
            base::log::Print("Processing email for: a@b.test");
            base::log::Fatal("boom");
        },
        testing::ExitedWithCode(1), containsRegex("Processing email for: a@b.test\n[0-9/: ]+ boom\n$"));
}

}  // namespace
