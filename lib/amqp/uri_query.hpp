#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amqp::uri_detail {

// The decoded name=value pairs of a query, in the order written.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at '&' and decodes names and values ('+' is a blank). A pair that holds a ';' or
// a malformed escape is skipped, as is an empty one: a query cannot fail to parse.
QueryPairs ParseQuery(std::string_view rawQuery);

// The value of the first pair named `name`, or null when there is none.
const std::string* FirstValue(const QueryPairs& pairs, std::string_view name);

}  // namespace amqp::uri_detail
