#include "models/models.hpp"

#include <array>
#include <optional>

#include "base/quote.hpp"
#include "json/case_fold.hpp"
#include "json/reader.hpp"
#include "json/unescape.hpp"
#include "json/validate.hpp"

namespace models {
namespace {

constexpr std::string_view kRecordName = "EmailRequest";
constexpr std::string_view kTimestampKey = "timestamp";

struct TextField {
    std::string_view key;
    std::string EmailRequest::*member;
};

constexpr std::array<TextField, 11> kTextFields{{
    {"to", &EmailRequest::To},
    {"subject", &EmailRequest::Subject},
    {"from", &EmailRequest::From},
    {"senderName", &EmailRequest::SenderName},
    {"firstName", &EmailRequest::FirstName},
    {"lastName", &EmailRequest::LastName},
    {"userName", &EmailRequest::UserName},
    {"email", &EmailRequest::Email},
    {"userType", &EmailRequest::UserType},
    {"confirmationLink", &EmailRequest::ConfirmationLink},
    {"templateType", &EmailRequest::TemplateType},
}};

// The field a key names: a text field, the timestamp, or neither.
struct Field {
    const TextField* text = nullptr;
    bool timestamp = false;

    bool Known() const { return text != nullptr || timestamp; }
};

template <class Matches>
Field findField(std::string_view key, Matches matches) {
    if (matches(key, kTimestampKey)) return Field{nullptr, true};
    for (const TextField& field : kTextFields) {
        if (matches(key, field.key)) return Field{&field, false};
    }
    return Field{};
}

// An exact match wins over one that differs only in case.
Field matchKey(std::string_view key) {
    const Field exact = findField(key, [](std::string_view a, std::string_view b) { return a == b; });
    if (exact.Known()) return exact;
    return findField(key, json::EqualFoldAscii);
}

base::Error typeError(json::Kind kind, std::string_view where, std::string_view expected) {
    std::string text = "cannot decode JSON ";
    text.append(json::KindName(kind)).append(" into ").append(where).append(", expecting ").append(expected);
    return base::Error(std::move(text));
}

// Everything after the syntax check: maps the members onto the record, over a body whose
// syntax is already known to be sound.
class RequestDecoder {
public:
    RequestDecoder(const json::ValidText& body, EmailRequest& into) : reader_(body), into_(into) {}

    base::Status Run() {
        const json::Kind top = reader_.Peek();
        if (top == json::Kind::Null) return {};
        if (top != json::Kind::Object) return base::Fail(typeError(top, kRecordName, "an object"));
        reader_.EnterObject();
        json::RawString rawKey;
        while (reader_.NextKey(rawKey)) {
            if (auto status = member(rawKey); !status) return status;
        }
        if (firstTypeError_) return base::Fail(std::move(*firstTypeError_));
        return {};
    }

private:
    base::Status member(const json::RawString& rawKey) {
        const Field field = matchKey(keyText(rawKey));
        if (field.timestamp) return timestamp();
        if (field.text) {
            text(*field.text);
        } else {
            reader_.Skip();
        }
        return {};
    }

    std::string_view keyText(const json::RawString& rawKey) {
        if (rawKey.Plain) return rawKey.Text;
        keyScratch_.clear();
        json::AppendUnescaped(keyScratch_, rawKey.Text);
        return keyScratch_;
    }

    void text(const TextField& field) {
        const json::Kind kind = reader_.Peek();
        if (kind == json::Kind::String) {
            json::RawString raw;
            reader_.ReadRawString(raw);
            std::string& target = into_.*field.member;
            if (raw.Plain) {
                target.assign(raw.Text);
            } else {
                target.clear();
                json::AppendUnescaped(target, raw.Text);
            }
            return;
        }
        if (kind != json::Kind::Null && !firstTypeError_) {
            std::string where(kRecordName);
            where.append(".").append(field.key);
            firstTypeError_ = typeError(kind, where, "a string");
        }
        reader_.Skip();
    }

    // The timestamp is read from its raw characters: an escape there is not decoded and so
    // never forms a date-time.
    base::Status timestamp() {
        const json::Kind kind = reader_.Peek();
        if (kind == json::Kind::Null) {
            reader_.Skip();
            return {};
        }
        if (kind != json::Kind::String) {
            std::string text = "invalid timestamp: JSON ";
            text.append(json::KindName(kind)).append(", expecting a date-time string or null");
            return base::Fail(std::move(text));
        }
        json::RawString raw;
        reader_.ReadRawString(raw);
        auto parsed = ParseDateTime(raw.Text);
        if (!parsed) return base::Fail(base::Wrap("invalid timestamp " + base::QuoteRequestText(raw.Text), parsed.error()));
        into_.Timestamp = *parsed;
        return {};
    }

    json::Reader reader_;
    EmailRequest& into_;
    std::string keyScratch_;
    std::optional<base::Error> firstTypeError_;
};

}  // namespace

base::Status DecodeEmailRequest(std::string_view body, EmailRequest& into) {
    const auto valid = json::Validate(body);
    if (!valid) return base::Fail(valid.error());
    return RequestDecoder(*valid, into).Run();
}

}  // namespace models
