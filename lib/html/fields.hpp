#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace html {

// The value of one field: a text, or an integer that is written in decimal.
using Value = std::variant<std::string_view, std::int64_t>;

// The data a template is executed with: field name to value. It holds views, so the
// names and texts must outlive every Execute that uses them. Setting a name again
// replaces its value.
class Fields {
public:
    Fields() { entries_.reserve(kTypicalFieldCount); }

    Fields& Set(std::string_view name, std::string_view text);
    Fields& Set(std::string_view name, const char* text) { return Set(name, std::string_view(text)); }
    Fields& Set(std::string_view name, std::int64_t number);

    // Null when no field has that name.
    const Value* Find(std::string_view name) const;

private:
    static constexpr std::size_t kTypicalFieldCount = 8;

    Fields& put(std::string_view name, Value value);

    std::vector<std::pair<std::string_view, Value>> entries_;
};

}  // namespace html
