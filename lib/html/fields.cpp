#include "html/fields.hpp"

namespace html {

Fields& Fields::Set(std::string_view name, std::string_view text) { return put(name, Value(text)); }

Fields& Fields::Set(std::string_view name, std::int64_t number) { return put(name, Value(number)); }

const Value* Fields::Find(std::string_view name) const {
    // A record has a handful of fields: a linear scan beats any map here.
    for (const auto& [fieldName, value] : entries_) {
        if (fieldName == name) return &value;
    }
    return nullptr;
}

Fields& Fields::put(std::string_view name, Value value) {
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = value;
            return *this;
        }
    }
    entries_.emplace_back(name, value);
    return *this;
}

}  // namespace html
