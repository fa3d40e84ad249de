#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace html {

// Every error of the engine names its template, so a reader knows which one failed.
// "template \"<name>\": line <n>: <what>"
base::Error TemplateError(std::string_view templateName, std::size_t line, std::string_view what);

// "template \"<name>\": <what>", for errors that belong to no line.
base::Error TemplateError(std::string_view templateName, std::string_view what);

}  // namespace html
