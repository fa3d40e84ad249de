#include "amqp/uri_query.hpp"

#include "amqp/uri_percent.hpp"

namespace amqp::uri_detail {

QueryPairs ParseQuery(std::string_view rawQuery) {
    QueryPairs pairs;
    while (!rawQuery.empty()) {
        const std::size_t ampersand = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, ampersand);
        rawQuery.remove_prefix(ampersand == std::string_view::npos ? rawQuery.size() : ampersand + 1);
        // A ';' was once a second separator; a pair holding one is ambiguous, so it counts
        // as neither reading.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t equals = pair.find('=');
        auto name = PercentDecode(pair.substr(0, equals), true);
        auto value = PercentDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true);
        if (!name || !value) continue;
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
}

const std::string* FirstValue(const QueryPairs& pairs, std::string_view name) {
    for (const auto& [pairName, value] : pairs) {
        if (pairName == name) return &value;
    }
    return nullptr;
}

}  // namespace amqp::uri_detail
