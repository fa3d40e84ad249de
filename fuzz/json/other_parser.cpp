#include "other_parser.hpp"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace fuzz {

std::optional<bool> OtherParserAccepts(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::BaseReaderHandler<> ignore;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, ignore);
    if (result.Code() == rapidjson::kParseErrorNumberTooBig ||
        result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
        return std::nullopt;
    }
    return !result.IsError();
}

}  // namespace fuzz
