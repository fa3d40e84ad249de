#include "templates/templates.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "base/platform.hpp"
#include "html/template.hpp"
#include "templates/email_confirmation_html.hpp"

namespace templates {
namespace {

// The record's fields a placeholder may name, and their values in the same order.
constexpr std::array<std::string_view, 7> kFieldNames = {"FirstName", "LastName", "UserName",   "Email",
                                                         "UserType",  "ConfirmationLink", "CurrentYear"};

std::array<html::Value, kFieldNames.size()> fieldValues(const EmailTemplateData& data) {
    return {std::string_view(data.FirstName), std::string_view(data.LastName), std::string_view(data.UserName),
            std::string_view(data.Email),     std::string_view(data.UserType), std::string_view(data.ConfirmationLink),
            data.CurrentYear};
}

// The template with, for each field it names, where that field is in kFieldNames.
struct BoundTemplate {
    html::Template page;
    std::vector<std::size_t> recordFields;  // in the order of page.FieldNames()
};

base::Result<BoundTemplate> bind(html::Template page) {
    std::vector<std::size_t> recordFields;
    for (std::size_t i = 0; i < page.FieldNames().size(); ++i) {
        const auto field = std::find(kFieldNames.begin(), kFieldNames.end(), page.FieldNames()[i]);
        if (field == kFieldNames.end()) return base::Fail(page.NoFieldError(i));
        recordFields.push_back(static_cast<std::size_t>(field - kFieldNames.begin()));
    }
    return BoundTemplate{std::move(page), std::move(recordFields)};
}

// The document never changes while the process runs, so it is parsed, analysed and bound
// to the record once, on first use; every render then only reads it, from any number of
// workers at once, and its output is what a fresh parse would give.
const base::Result<BoundTemplate>& emailTemplate() {
    static const base::Result<BoundTemplate> bound = [] () -> base::Result<BoundTemplate> {
        auto parsed = html::Template::Parse("email", kEmailConfirmationHtml);
        if (!parsed) return base::Fail(parsed.error());
        return bind(std::move(*parsed));
    }();
    return bound;
}

std::int64_t currentLocalYear() {
    const std::tm local = base::platform::LocalTime(std::time(nullptr));
    return static_cast<std::int64_t>(local.tm_year) + 1900;
}

}  // namespace

base::Result<std::string> GenerateEmailConfirmationTemplate(EmailTemplateData data) {
    const auto& bound = emailTemplate();
    if (!bound) return base::Fail(bound.error());

    data.CurrentYear = currentLocalYear();
    const auto record = fieldValues(data);
    std::array<html::Value, kFieldNames.size()> values;
    const std::vector<std::size_t>& recordFields = bound->recordFields;
    for (std::size_t i = 0; i < recordFields.size(); ++i) values[i] = record[recordFields[i]];
    return bound->page.Execute(std::span<const html::Value>(values.data(), recordFields.size()));
}

}  // namespace templates
