// email-requeue's command line, its filters and its listing.
#include "parked.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using requeue::Options;
using requeue::Parked;

struct ArgsCase {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<Options> options;  // nothing: refused
    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

bool same(const Options& a, const Options& b) {
    return a.Move == b.Move && a.DryRun == b.DryRun && a.To == b.To && a.Error == b.Error &&
           a.OlderThan == b.OlderThan && a.Help == b.Help;
}

class ArgumentsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ArgumentsTest, ParseOrAreRefused) {
    const auto parsed = requeue::ParseArguments(GetParam().args);
    ASSERT_EQ(parsed.has_value(), GetParam().options.has_value());
    if (parsed) {
        EXPECT_TRUE(same(*parsed, *GetParam().options));
    }
}

const ArgsCase kArgs[] = {
    {"NothingLists", {}, Options{}},
    {"List", {"list"}, Options{}},
    {"MoveAll", {"move"}, Options{.Move = true}},
    {"MoveDryRun", {"move", "--dry-run"}, Options{.Move = true, .DryRun = true}},
    {"ListFiltered", {"--error", "550", "--to", "a@b.c"}, Options{.To = "a@b.c", .Error = "550"}},
    {"MoveOlderThan", {"move", "--older-than", "2h"}, Options{.Move = true, .OlderThan = 2h}},
    {"Help", {"--help"}, Options{.Help = true}},
    {"DryRunWithoutMove", {"--dry-run"}, std::nullopt},
    {"UnknownOption", {"move", "--all"}, std::nullopt},
    {"VerbNotFirst", {"--dry-run", "move"}, std::nullopt},
    {"MissingValue", {"move", "--error"}, std::nullopt},
    {"BadAge", {"--older-than", "2 hours"}, std::nullopt},
    {"StrayWord", {"list", "everything"}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentsTest, testing::ValuesIn(kArgs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentsErrorTest, SaysWhatIsWrong) {
    EXPECT_EQ(requeue::ParseArguments({"move", "--all"}).error().Message(), "unknown argument \"--all\"");
    EXPECT_EQ(requeue::ParseArguments({"--to"}).error().Message(), "--to needs a value");
}

constexpr std::uint64_t kNow = 1765900000;

amqp::Delivery parkedMessage(std::string body, std::int64_t attempts, std::string error, std::uint64_t firstFailed) {
    return amqp::Delivery{
        .Properties = {.Headers = amqp::Table{{"x-attempt", {attempts}},
                                              {"x-last-error", {std::move(error)}},
                                              {"x-first-failed-at", {amqp::Timestamp{firstFailed}}}}},
        .Body = std::move(body)};
}

const std::string kRequest =
    R"({"to":"Ada@Example.com","subject":"s","timestamp":"2026-12-15T09:30:00Z","firstName":"A","lastName":"L",)"
    R"("userName":"a","email":"a@example.com","confirmationLink":"https://v.example/c","templateType":"x"})";

TEST(ParkedTest, SummarizesTheRequestAndItsHeaders) {
    const Parked parked = requeue::Summarize(parkedMessage(kRequest, 3, "550 5.1.1 no such\nuser", kNow - 60));
    EXPECT_EQ(parked.To, "Ada@Example.com");
    EXPECT_EQ(parked.Attempts, 3);
    EXPECT_EQ(parked.FirstFailedAt, kNow - 60);
    EXPECT_EQ(requeue::ListingLine(parked), "Ada@Example.com\t3\t2025-12-16T15:45:40Z\t550 5.1.1 no such\\nuser");

    const Parked undecodable = requeue::Summarize(amqp::Delivery{.Body = "not json"});
    EXPECT_EQ(undecodable.To, std::nullopt);
    EXPECT_EQ(requeue::ListingLine(undecodable), "(undecodable)\t0\t-\t-");
}

TEST(ParkedTest, EveryFilterGivenMustHold) {
    const Parked parked = requeue::Summarize(parkedMessage(kRequest, 3, "failed to send email: 550 no", kNow - 3600));
    struct Case {
        const char* name;
        Options options;
        bool matches;
    };
    const Case cases[] = {
        {"none", {}, true},
        {"to in another case", {.To = "ada@example.COM"}, true},
        {"another to", {.To = "bob@example.com"}, false},
        {"error part", {.Error = "550"}, true},
        {"error absent", {.Error = "421"}, false},
        {"old enough", {.OlderThan = 1h}, true},
        {"too young", {.OlderThan = 61min}, false},
        {"all hold", {.To = "ada@example.com", .Error = "550", .OlderThan = 30min}, true},
        {"one fails", {.To = "ada@example.com", .Error = "421", .OlderThan = 30min}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(requeue::Matches(parked, c.options, kNow), c.matches) << c.name;
    // Without a first failure time, no age can be told.
    EXPECT_FALSE(requeue::Matches(requeue::Summarize(amqp::Delivery{.Body = kRequest}), {.OlderThan = 1s}, kNow));
    EXPECT_FALSE(requeue::Matches(requeue::Summarize(amqp::Delivery{.Body = "x"}), {.To = "x"}, kNow));
}

TEST(ParkedTest, TheSummarySaysWhatWasFoundAndMoved) {
    const std::string f = "q.failed";
    EXPECT_EQ(requeue::Summary({}, f, "q", 150, 150), "150 messages in q.failed");
    EXPECT_EQ(requeue::Summary({}, f, "q", 1, 1), "1 message in q.failed");
    EXPECT_EQ(requeue::Summary({.Error = "550"}, f, "q", 150, 20), "20 of 150 messages in q.failed match");
    EXPECT_EQ(requeue::Summary({.Move = true}, f, "q", 150, 150), "Moved 150 messages from q.failed to q");
    EXPECT_EQ(requeue::Summary({.Move = true, .DryRun = true, .Error = "550"}, f, "q", 150, 20),
              "Would move 20 of 150 messages from q.failed to q");
}

}  // namespace
