#include "html/template_error.hpp"

#include <string>

#include "base/quote.hpp"

namespace html {

// "template \"<name>\": line <n>: <what>"
base::Error TemplateError(std::string_view templateName, std::size_t line, std::string_view what) {
    std::string located = "line ";
    located.append(std::to_string(line)).append(": ").append(what);
    return TemplateError(templateName, located);
}

base::Error TemplateError(std::string_view templateName, std::string_view what) {
    std::string text = "template ";
    text.append(base::Quote(templateName)).append(": ").append(what);
    return base::Error(std::move(text));
}

}  // namespace html
