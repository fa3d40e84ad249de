#include "smtp/extensions.hpp"

namespace smtp {

Extensions Extensions::FromEhloReply(const Reply& reply) {
    Extensions extensions;
    std::string_view rest = reply.text;
    std::size_t lf = rest.find('\n');
    while (lf != std::string_view::npos) {
        rest.remove_prefix(lf + 1);
        lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        const std::size_t space = line.find(' ');
        std::string keyword(line.substr(0, space));
        std::string parameters(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
        extensions.entries_.insert_or_assign(std::move(keyword), std::move(parameters));
    }
    return extensions;
}

}  // namespace smtp
