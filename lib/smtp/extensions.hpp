#pragma once

#include <map>
#include <string>
#include <string_view>

#include "smtp/reply.hpp"

namespace smtp {

// The service extensions a server announced in its EHLO reply: keyword to parameters.
// Keywords are kept exactly as the server wrote them and looked up exactly, so a
// server that writes them in lower case is taken to offer none of the upper-case ones.
class Extensions {
public:
    Extensions() = default;

    // Every line of the reply after the first names one extension: the keyword is
    // the text before the first space, the rest is its parameters. A later line with
    // the same keyword replaces an earlier one.
    static Extensions FromEhloReply(const Reply& reply);

    bool Has(std::string_view keyword) const { return entries_.find(keyword) != entries_.end(); }

private:
    std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace smtp
