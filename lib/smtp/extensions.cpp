#include "smtp/extensions.hpp"

#include <array>
#include <utility>

namespace smtp {
namespace {

constexpr std::array<std::pair<std::string_view, Extension>, 5> kKnown{{
    {"STARTTLS", Extension::StartTls},
    {"AUTH", Extension::Auth},
    {"8BITMIME", Extension::EightBitMime},
    {"SMTPUTF8", Extension::SmtpUtf8},
    {"PIPELINING", Extension::Pipelining},
}};

}  // namespace

Extensions Extensions::FromEhloReply(const Reply& reply) {
    Extensions extensions;
    std::string_view rest = reply.Text;
    std::size_t lf = rest.find('\n');
    while (lf != std::string_view::npos) {
        rest.remove_prefix(lf + 1);
        lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        const std::string_view keyword = line.substr(0, line.find(' '));
        for (const auto& [name, extension] : kKnown) {
            if (keyword == name) extensions.offered_ |= bit(extension);
        }
    }
    return extensions;
}

}  // namespace smtp
