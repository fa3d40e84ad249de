#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amqp/delivery.hpp"
#include "base/error.hpp"

namespace requeue {

// What the command line asks for.
struct Options {
    bool Move = false;    // "move": back to the request queue; otherwise "list"
    bool DryRun = false;  // with Move: show what would move, move nothing
    std::optional<std::string> To{};                      // the request's "to", any ASCII case
    std::optional<std::string> Error{};                   // a part of the last error
    std::optional<std::chrono::milliseconds> OlderThan{}; // first failed at least this long ago
    bool Help = false;
};

// The command line without the program name. A wrong one gives the text to show before
// the usage hint.
base::Result<Options> ParseArguments(const std::vector<std::string_view>& args);

// The usage text, as --help prints it.
std::string Usage();

// One parked request as the listing shows it.
struct Parked {
    std::optional<std::string> To;  // nothing: the body is not a request
    std::int64_t Attempts = 0;
    std::string LastError;
    std::optional<std::uint64_t> FirstFailedAt;  // seconds since the epoch
};

Parked Summarize(const amqp::Delivery& message);

bool Matches(const Parked& parked, const Options& options, std::uint64_t nowSeconds);

// One line of the listing, tab-separated: to, attempts, first failure (UTC), last error,
// each with its controls escaped so that a message stays on one line.
std::string ListingLine(const Parked& parked);
inline constexpr std::string_view kListingHeader = "TO\tATTEMPTS\tFIRST FAILED\tLAST ERROR";

// The last line: what was found, and moved.
std::string Summary(const Options& options, const std::string& failedQueue, const std::string& queue,
                    std::size_t total, std::size_t matched);

}  // namespace requeue
