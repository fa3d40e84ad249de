// Properties of the request decoder and the JSON library on arbitrary bytes:
//  - nothing crashes or hangs;
//  - every text the decoder or the unescaper yields is valid UTF-8;
//  - on input that is valid UTF-8, the syntax verdict agrees with an independent parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/unescape.hpp"
#include "json/validate.hpp"
#include "models/models.hpp"
#include "other_parser.hpp"

namespace {

[[noreturn]] void failWith(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s on %zu bytes\n", what, text.size());
    std::abort();
}

void requireUtf8(std::string_view decoded, std::string_view input) {
    if (!base::utf8::IsValid(decoded)) failWith("decoded text is not UTF-8", input);
}

// A string the reader calls plain must be its own text; every string must unescape to UTF-8.
void requireRawString(const json::RawString& raw, std::string_view input) {
    const std::string text = json::Unescape(raw.Text);
    requireUtf8(text, input);
    if (raw.Plain && text != raw.Text) failWith("a plain string changed when unescaped", input);
}

void checkDecodedRequest(std::string_view body) {
    models::EmailRequest request;
    if (!models::DecodeEmailRequest(body, request)) return;
    for (const std::string* text :
         {&request.To, &request.Subject, &request.From, &request.SenderName, &request.FirstName,
          &request.LastName, &request.UserName, &request.Email, &request.UserType,
          &request.ConfirmationLink, &request.TemplateType}) {
        requireUtf8(*text, body);
    }
}

// Visits every value of a valid text through the pull reader, unescaping every key and string.
void walkEveryValue(const json::ValidText& valid) {
    json::Reader reader(valid);
    std::vector<json::Kind> open;  // the containers the reader is inside
    bool atValue = true;
    for (;;) {
        if (atValue) {
            const json::Kind kind = reader.Peek();
            if (kind == json::Kind::Object || kind == json::Kind::Array) {
                kind == json::Kind::Object ? reader.EnterObject() : reader.EnterArray();
                open.push_back(kind);
            } else if (json::RawString string; reader.ReadRawString(string)) {
                requireRawString(string, valid.Text());
            } else if (!reader.ReadRawScalar()) {
                failWith("scalar not readable", valid.Text());
            }
        }
        if (open.empty()) return;
        if (open.back() == json::Kind::Object) {
            json::RawString key;
            atValue = reader.NextKey(key);
            if (atValue) requireRawString(key, valid.Text());
        } else {
            atValue = reader.NextElement();
        }
        if (!atValue) open.pop_back();
    }
}

void compareSyntaxVerdicts(std::string_view text) {
    if (!base::utf8::IsValid(text)) return;
    const auto other = fuzz::OtherParserAccepts(text);
    if (!other) return;
    // Depth is not limited here: the other parser has no limit to compare with.
    const bool ours = json::Validate(text, std::numeric_limits<std::size_t>::max()).has_value();
    if (ours != *other) failWith(ours ? "accepted what the other parser refused" : "refused what the other parser accepted", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkDecodedRequest(text);
    requireUtf8(json::Unescape(text), text);
    if (const auto valid = json::Validate(text)) walkEveryValue(*valid);
    compareSyntaxVerdicts(text);
    return 0;
}
