#include "html/template.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "base/quote.hpp"
#include "html/escape.hpp"
#include "html/template_error.hpp"

namespace html {
namespace {

// A placeholder's value as text. Integers are written into `digits`, so a value must not
// move once filled: the vector holding them is sized once and never grows.
struct TextValue {
    std::array<char, 24> digits;
    std::string_view text;
};

void fill(TextValue& slot, const Value& value) {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
        slot.text = *text;
        return;
    }
    const auto result = std::to_chars(slot.digits.data(), slot.digits.data() + slot.digits.size(),
                                      std::get<std::int64_t>(value));
    slot.text = std::string_view(slot.digits.data(), static_cast<std::size_t>(result.ptr - slot.digits.data()));
}

std::size_t escapedSize(Context context, std::string_view value) {
    return context == Context::Text ? EscapedTextSize(value) : EscapedUrlAttributeSize(value);
}

void appendEscaped(std::string& out, Context context, std::string_view value) {
    if (context == Context::Text) {
        AppendEscapedText(out, value);
    } else {
        AppendEscapedUrlAttribute(out, value);
    }
}

}  // namespace

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
    auto analysed = AnalyseContexts(name, text);
    if (!analysed) return base::Fail(analysed.error());
    return Template(std::string(name), std::move(*analysed));
}

base::Result<std::string> Template::Execute(const Fields& data) const {
    const std::vector<PlaceholderSite>& sites = analysed_.sites;
    std::vector<TextValue> values(sites.size());
    std::size_t size = analysed_.literal.size();
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const Value* value = data.Find(sites[i].field);
        if (value == nullptr) {
            return base::Fail(TemplateError(name_, sites[i].line, "no field " + base::Quote(sites[i].field) + " in the data"));
        }
        fill(values[i], *value);
        size += escapedSize(sites[i].context, values[i].text);
    }

    std::string out;
    out.reserve(size);
    const std::string_view literal = analysed_.literal;
    std::size_t written = 0;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        out.append(literal.substr(written, sites[i].offset - written));
        appendEscaped(out, sites[i].context, values[i].text);
        written = sites[i].offset;
    }
    out.append(literal.substr(written));
    return out;
}

}  // namespace html
