#pragma once

#include <string>
#include <string_view>
#include <utility>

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

    // Renders the document with the values of `data`, escaped for where each placeholder
    // stands, into a string allocated once at its final size. Fails, returning nothing,
    // when a placeholder names a field that `data` does not have.
    base::Result<std::string> Execute(const Fields& data) const;

    const std::string& Name() const { return name_; }

private:
    Template(std::string name, AnalysedText analysed) : name_(std::move(name)), analysed_(std::move(analysed)) {}

    std::string name_;
    AnalysedText analysed_;
};

}  // namespace html
