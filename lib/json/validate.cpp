#include "json/validate.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "json/characters.hpp"

namespace json {
namespace {

using base::HexValue;
using characters::IsDigit;

// Which container each open level is. Real bodies nest a few levels, so the first levels live
// inline and only a deep text pays for the heap.
class ContainerStack {
public:
    std::size_t Depth() const { return depth_; }

    void Push(bool isObject) {
        if (depth_ < kInline) {
            inline_[depth_] = isObject;
        } else {
            spill_.push_back(isObject);
        }
        ++depth_;
    }

    void Pop() {
        --depth_;
        if (depth_ >= kInline) spill_.pop_back();
    }

    bool TopIsObject() const { return depth_ <= kInline ? inline_[depth_ - 1] : spill_.back(); }

private:
    static constexpr std::size_t kInline = 64;
    std::array<bool, kInline> inline_{};
    std::vector<bool> spill_;
    std::size_t depth_ = 0;
};

// What the validator looks for next, in place of the call stack a recursive parser would use.
enum class Expect { Value, ArrayStart, ObjectStart, Member, AfterValue };

std::string describeByte(std::string_view rest) {
    const auto decoded = base::utf8::DecodeCodePoint(rest);
    if (decoded.CodePoint == base::utf8::kReplacement && decoded.Size == 1 &&
        static_cast<unsigned char>(rest[0]) >= 0x80) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(rest[0]);
        return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
    }
    return base::QuoteCodePoint(decoded.CodePoint);
}

class Validator {
public:
    Validator(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

    base::Status Run() {
        Expect expect = Expect::Value;
        for (;;) {
            pos_ = characters::SkipWhitespace(text_, pos_);
            if (expect == Expect::AfterValue && stack_.Depth() == 0) return finish();
            if (!step(expect)) return base::Fail(std::move(*error_));
        }
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    bool step(Expect& expect) {
        switch (expect) {
            case Expect::Value: return value(expect);
            case Expect::ArrayStart:
                if (!atEnd() && peek() == ']') return close(expect);
                return value(expect);
            case Expect::ObjectStart:
                if (!atEnd() && peek() == '}') return close(expect);
                return member(expect, "a string key or '}'");
            case Expect::Member: return member(expect, "a string key");
            case Expect::AfterValue: return afterValue(expect);
        }
        return false;
    }

    base::Status finish() {
        if (atEnd()) return {};
        fail("end of input after the top-level value");
        return base::Fail(std::move(*error_));
    }

    bool value(Expect& expect) {
        if (atEnd()) return fail("a value");
        switch (peek()) {
            case '{': expect = Expect::ObjectStart; return open(true);
            case '[': expect = Expect::ArrayStart; return open(false);
            case '"': expect = Expect::AfterValue; return string();
            case 't': expect = Expect::AfterValue; return literal("true");
            case 'f': expect = Expect::AfterValue; return literal("false");
            case 'n': expect = Expect::AfterValue; return literal("null");
            default:
                if (peek() == '-' || IsDigit(peek())) {
                    expect = Expect::AfterValue;
                    return number();
                }
                return fail("a value");
        }
    }

    bool member(Expect& expect, std::string_view expecting) {
        if (atEnd() || peek() != '"') return fail(expecting);
        if (!string()) return false;
        pos_ = characters::SkipWhitespace(text_, pos_);
        if (atEnd() || peek() != ':') return fail("':' after an object key");
        ++pos_;
        expect = Expect::Value;
        return true;
    }

    bool afterValue(Expect& expect) {
        const bool inObject = stack_.TopIsObject();
        if (!atEnd()) {
            if (peek() == ',') {
                ++pos_;
                expect = inObject ? Expect::Member : Expect::Value;
                return true;
            }
            if (peek() == (inObject ? '}' : ']')) return close(expect);
        }
        return fail(inObject ? "',' or '}' after an object member" : "',' or ']' after an array element");
    }

    bool open(bool isObject) {
        if (stack_.Depth() >= maxDepth_) {
            std::string text = "syntax error at offset " + std::to_string(pos_) + ": nesting deeper than ";
            text += std::to_string(maxDepth_) + " levels";
            error_.emplace(std::move(text));
            return false;
        }
        stack_.Push(isObject);
        ++pos_;
        return true;
    }

    bool close(Expect& expect) {
        stack_.Pop();
        ++pos_;
        expect = Expect::AfterValue;
        return true;
    }

    bool string() {
        ++pos_;  // the opening quote
        for (;;) {
            pos_ = characters::ScanTo<characters::StringStop>(text_, pos_);
            if (atEnd()) return fail("'\"' to close the string");
            if (peek() == '"') {
                ++pos_;
                return true;
            }
            if (peek() != '\\') return fail("an escape sequence in place of a raw control character");
            if (!escape()) return false;
        }
    }

    bool escape() {
        ++pos_;  // the backslash
        if (atEnd()) return fail("an escape character");
        switch (peek()) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                ++pos_;
                return true;
            case 'u':
                ++pos_;
                for (int i = 0; i < 4; ++i, ++pos_) {
                    if (atEnd() || HexValue(peek()) < 0) return fail("a hexadecimal digit of a \\u escape");
                }
                return true;
            default: return fail("one of \" \\ / b f n r t u after a backslash");
        }
    }

    bool number() {
        if (peek() == '-') ++pos_;
        if (atEnd() || !IsDigit(peek())) return fail("a digit");
        if (peek() == '0') {
            ++pos_;
        } else {
            skipDigits();
        }
        if (!atEnd() && peek() == '.') {
            ++pos_;
            if (atEnd() || !IsDigit(peek())) return fail("a digit after the decimal point");
            skipDigits();
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
            if (atEnd() || !IsDigit(peek())) return fail("a digit of the exponent");
            skipDigits();
        }
        return true;
    }

    void skipDigits() {
        while (!atEnd() && IsDigit(peek())) ++pos_;
    }

    bool literal(std::string_view word) {
        for (const char expected : word) {
            if (atEnd() || peek() != expected) {
                return fail(std::string("the literal ").append(word));
            }
            ++pos_;
        }
        return true;
    }

    bool fail(std::string_view expecting) {
        std::string text;
        if (atEnd()) {
            text = "syntax error: unexpected end of input";
        } else {
            text = "syntax error at offset " + std::to_string(pos_) + ": unexpected " +
                   describeByte(text_.substr(pos_));
        }
        text.append(", expecting ").append(expecting);
        error_.emplace(std::move(text));
        return false;
    }

    std::string_view text_;
    std::size_t maxDepth_;
    std::size_t pos_ = 0;
    ContainerStack stack_;
    std::optional<base::Error> error_;
};

}  // namespace

base::Result<ValidText> Validate(std::string_view text, std::size_t maxDepth) {
    Validator validator(text, maxDepth);
    const base::Status status = validator.Run();
    if (!status) return base::Fail(status.error());
    return ValidText(text);
}

}  // namespace json
