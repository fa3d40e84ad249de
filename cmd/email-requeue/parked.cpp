#include "parked.hpp"

#include <cstdio>

#include "base/quote.hpp"
#include "config/config.hpp"
#include "models/models.hpp"
#include "rabbitmq/retry.hpp"

namespace requeue {
namespace {

bool sameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string utcTime(std::uint64_t seconds) {
    using namespace std::chrono;
    constexpr std::uint64_t kLastSecondOf9999 = 253402300799;
    if (seconds > kLastSecondOf9999) return "-";
    const sys_seconds when{duration_cast<sys_seconds::duration>(std::chrono::seconds(seconds))};
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace

base::Result<Options> ParseArguments(const std::vector<std::string_view>& args) {
    Options options;
    std::size_t i = 0;
    if (i < args.size() && (args[i] == "list" || args[i] == "move")) options.Move = args[i++] == "move";
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.Help = true;
            continue;
        }
        if (arg == "--dry-run") {
            options.DryRun = true;
            continue;
        }
        if (arg != "--to" && arg != "--error" && arg != "--older-than")
            return base::Fail("unknown argument " + base::Quote(arg));
        if (i + 1 >= args.size()) return base::Fail(std::string(arg) + " needs a value");
        const std::string_view value = args[++i];
        if (arg == "--to") {
            options.To = std::string(value);
        } else if (arg == "--error") {
            options.Error = std::string(value);
        } else {
            auto age = config::ParseDuration(value);
            if (!age) return base::Fail("--older-than: " + age.error().Message());
            options.OlderThan = *age;
        }
    }
    if (options.DryRun && !options.Move) return base::Fail("--dry-run goes with move");
    return options;
}

std::string Usage() {
    return "Usage: email-requeue [list] [--to ADDRESS] [--error TEXT] [--older-than AGE]\n"
           "       email-requeue move [--dry-run] [--to ADDRESS] [--error TEXT] [--older-than AGE]\n"
           "\n"
           "Lists the requests parked in <QUEUE_NAME>.failed, or moves them back to QUEUE_NAME\n"
           "with their attempts reset. Each is acknowledged in the failed queue only once the\n"
           "broker has confirmed its copy. The filters narrow both; all given must hold:\n"
           "  --to ADDRESS      the request's \"to\" (letter case aside)\n"
           "  --error TEXT      its last error contains TEXT\n"
           "  --older-than AGE  it first failed at least AGE ago (500ms, 10s, 5m, 2h, 7d)\n"
           "  --dry-run         with move: show what would move, move nothing\n"
           "\n"
           "Settings come from the environment, as the service takes them: RABBITMQ_URL,\n"
           "QUEUE_NAME, MAX_MESSAGE_BYTES.\n"
           "Exit status: 0 done, 1 failed (nothing left half-moved: a request not yet confirmed\n"
           "stays parked), 2 wrong command line.\n";
}

Parked Summarize(const amqp::Delivery& message) {
    Parked parked;
    models::EmailRequest request;
    if (models::DecodeEmailRequest(message.Body, request)) parked.To = request.To;
    parked.Attempts = rabbitmq::AttemptsSoFar(message.Properties);
    if (message.Properties.Headers) {
        const amqp::FieldValue* error = amqp::Find(*message.Properties.Headers, rabbitmq::kLastErrorHeader);
        if (error != nullptr) {
            if (const auto* text = std::get_if<std::string>(&error->Value)) parked.LastError = *text;
        }
    }
    if (const auto at = rabbitmq::FirstFailedAt(message.Properties)) parked.FirstFailedAt = at->Seconds;
    return parked;
}

bool Matches(const Parked& parked, const Options& options, std::uint64_t nowSeconds) {
    if (options.To && !(parked.To && sameAscii(*parked.To, *options.To))) return false;
    if (options.Error && parked.LastError.find(*options.Error) == std::string::npos) return false;
    if (options.OlderThan) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(*options.OlderThan).count();
        if (!parked.FirstFailedAt || *parked.FirstFailedAt > nowSeconds ||
            nowSeconds - *parked.FirstFailedAt < static_cast<std::uint64_t>(age))
            return false;
    }
    return true;
}

std::string ListingLine(const Parked& parked) {
    std::string line = parked.To ? base::EscapeControls(*parked.To) : "(undecodable)";
    line.append("\t").append(std::to_string(parked.Attempts));
    line.append("\t").append(parked.FirstFailedAt ? utcTime(*parked.FirstFailedAt) : "-");
    line.append("\t").append(parked.LastError.empty() ? "-" : base::EscapeControls(parked.LastError));
    return line;
}

std::string Summary(const Options& options, const std::string& failedQueue, const std::string& queue,
                    std::size_t total, std::size_t matched) {
    const bool filtered = options.To || options.Error || options.OlderThan;
    const std::string counted = filtered ? std::to_string(matched) + " of " + std::to_string(total)
                                         : std::to_string(matched);
    const std::string messages = (filtered ? total : matched) == 1 ? " message" : " messages";
    if (!options.Move) {
        if (!filtered) return std::to_string(total) + messages + " in " + failedQueue;
        return counted + messages + " in " + failedQueue + " match";
    }
    const std::string verb = options.DryRun ? "Would move " : "Moved ";
    return verb + counted + messages + " from " + failedQueue + " to " + queue;
}

}  // namespace requeue
