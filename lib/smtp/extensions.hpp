#pragma once

#include <cstdint>
#include <string_view>

#include "smtp/reply.hpp"

namespace smtp {

// The service extensions this client acts on.
enum class Extension : std::uint8_t { StartTls, Auth, EightBitMime, SmtpUtf8, Pipelining };

// Which of those a server announced in its EHLO reply. Keywords are matched exactly as the
// server wrote them, so a server that writes them in lower case is taken to offer none.
// Their parameters are not kept: nothing here reads them.
class Extensions {
public:
    Extensions() = default;

    // Every line of the reply after the first names one extension: its keyword is the text
    // before the first space.
    static Extensions FromEhloReply(const Reply& reply);

    bool Has(Extension extension) const { return (offered_ & bit(extension)) != 0; }

private:
    static constexpr std::uint8_t bit(Extension extension) {
        return static_cast<std::uint8_t>(1U << static_cast<unsigned>(extension));
    }

    std::uint8_t offered_ = 0;
};

}  // namespace smtp
