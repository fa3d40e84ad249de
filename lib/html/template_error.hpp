#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace html {

// Every error of the engine reads "template \"<name>\": line <n>: <what>", so a reader
// knows which template and where, whatever went wrong.
base::Error TemplateError(std::string_view templateName, std::size_t line, std::string_view what);

}  // namespace html
