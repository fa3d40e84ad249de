#pragma once

#include <string_view>

namespace json {

// The six kinds of JSON value. true and false share one kind, as users think of them.
enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array" or "object": the words error messages use.
constexpr std::string_view KindName(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

}  // namespace json
