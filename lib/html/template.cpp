#include "html/template.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/quote.hpp"
#include "html/escape.hpp"
#include "html/template_error.hpp"

namespace html {
namespace {

// A value as the text that is escaped: texts as they are, integers in decimal written into
// `digits`, which must outlive the returned view.
std::string_view asText(const Value& value, std::array<char, 24>& digits) {
    if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), std::get<std::int64_t>(value));
    return std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data()));
}

void appendEscaped(std::string& out, Context context, std::string_view value) {
    if (context == Context::Text) {
        AppendEscapedText(out, value);
    } else {
        AppendEscapedUrlAttribute(out, value);
    }
}

// The escaped values of one render, back to back, with the end of each. A thread renders
// one document at a time, so one scratch per thread serves every render and keeps its
// room between them; only room left by an unusually large value is given back.
struct Scratch {
    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    std::string values;
    std::vector<std::size_t> ends;

    void Clear() {
        if (values.capacity() > kKeptCapacity) values = std::string();
        values.clear();
        ends.clear();
    }
};

}  // namespace

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
    auto analysed = AnalyseContexts(name, text);
    if (!analysed) return base::Fail(analysed.error());
    return Template(std::string(name), std::move(*analysed));
}

Template::Template(std::string name, AnalysedText analysed) : name_(std::move(name)), analysed_(std::move(analysed)) {
    for (const PlaceholderSite& site : analysed_.Sites) {
        const auto known = std::find(fieldNames_.begin(), fieldNames_.end(), site.Field);
        siteFields_.push_back(static_cast<std::size_t>(known - fieldNames_.begin()));
        if (known == fieldNames_.end()) fieldNames_.push_back(site.Field);
    }
}

// Every value is escaped once, into the scratch; the document's exact size is then
// known, and it is written into a buffer of that size: literal text and escaped values in
// turn.
base::Result<std::string> Template::Execute(std::span<const Value> values) const {
    if (values.size() != fieldNames_.size()) {
        std::string what = "got ";
        what.append(std::to_string(values.size())).append(" values for ").append(std::to_string(fieldNames_.size()));
        return base::Fail(TemplateError(name_, what.append(" fields")));
    }
    thread_local Scratch scratch;
    scratch.Clear();
    const std::vector<PlaceholderSite>& sites = analysed_.Sites;
    std::array<char, 24> digits;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        appendEscaped(scratch.values, sites[i].Context, asText(values[siteFields_[i]], digits));
        scratch.ends.push_back(scratch.values.size());
    }

    std::string out;
    const std::string_view literal = analysed_.Literal;
    out.resize_and_overwrite(literal.size() + scratch.values.size(), [&](char* buffer, std::size_t) {
        char* end = buffer;
        std::size_t literalDone = 0;
        std::size_t valuesDone = 0;
        for (std::size_t i = 0; i < sites.size(); ++i) {
            end = std::copy(literal.begin() + literalDone, literal.begin() + sites[i].Offset, end);
            end = std::copy(scratch.values.begin() + valuesDone, scratch.values.begin() + scratch.ends[i], end);
            literalDone = sites[i].Offset;
            valuesDone = scratch.ends[i];
        }
        end = std::copy(literal.begin() + literalDone, literal.end(), end);
        return static_cast<std::size_t>(end - buffer);
    });
    return out;
}

base::Result<std::string> Template::Execute(const Fields& data) const {
    std::vector<Value> values;
    values.reserve(fieldNames_.size());
    for (std::size_t i = 0; i < fieldNames_.size(); ++i) {
        const Value* value = data.Find(fieldNames_[i]);
        if (value == nullptr) return base::Fail(NoFieldError(i));
        values.push_back(*value);
    }
    return Execute(values);
}

base::Error Template::NoFieldError(std::size_t fieldIndex) const {
    const std::string& field = fieldNames_.at(fieldIndex);
    std::size_t line = 0;
    for (const PlaceholderSite& site : analysed_.Sites) {
        if (site.Field == field) {
            line = site.Line;
            break;
        }
    }
    return TemplateError(name_, line, "no field " + base::Quote(field) + " in the data");
}

}  // namespace html
