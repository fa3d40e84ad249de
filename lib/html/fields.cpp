#include "html/fields.hpp"

namespace html {

Fields& Fields::Set(std::string_view name, std::string_view text) { return put(name, Value(text)); }

Fields& Fields::Set(std::string_view name, std::int64_t number) { return put(name, Value(number)); }

const Value* Fields::Find(std::string_view name) const {
    // A record has a handful of fields: a linear scan beats any map here. The newest
    // entry of a name wins, so setting a name again needs no search.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry->first == name) return &entry->second;
    }
    return nullptr;
}

Fields& Fields::put(std::string_view name, Value value) {
    entries_.emplace_back(name, value);
    return *this;
}

}  // namespace html
