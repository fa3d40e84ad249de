#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "html/context_analysis.hpp"
#include "html/fields.hpp"

namespace html {

// An HTML template with contextual escaping. Parsing finds the context of every
// placeholder once; executing may then run any number of times, from any number of
// threads at once, since it only reads the template.
class Template {
public:
    // Fails when a placeholder stands where its value could not be escaped safely, when a
    // placeholder is malformed, or when the text does not end between tags. Errors name
    // the template.
    static base::Result<Template> Parse(std::string_view name, std::string_view text);

    // The fields the placeholders name, each once, in order of first use.
    const std::vector<std::string>& FieldNames() const { return fieldNames_; }

    // Renders the document with `values[i]` as the value of FieldNames()[i], escaped for
    // where each placeholder stands, into a string allocated once at its final size.
    // Callers that render often bind their record to FieldNames() once and use this.
    // Fails only when the number of values is not the number of fields.
    base::Result<std::string> Execute(std::span<const Value> values) const;

    // The same with the values looked up by name. Fails, returning nothing, when a
    // placeholder names a field that `data` does not have.
    base::Result<std::string> Execute(const Fields& data) const;

    // The error for a record that has no field FieldNames()[fieldIndex], for callers that
    // bind their own records.
    base::Error NoFieldError(std::size_t fieldIndex) const;

    const std::string& Name() const { return name_; }

private:
    Template(std::string name, AnalysedText analysed);

    std::string name_;
    AnalysedText analysed_;
    std::vector<std::string> fieldNames_;
    std::vector<std::size_t> siteFields_;  // the index in fieldNames_ of each site's field
};

}  // namespace html
