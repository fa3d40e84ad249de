#include "smtp/failure.hpp"

#include <string>

#include "base/quote.hpp"

namespace smtp {

base::Error SmtpUtf8NotOffered(std::string_view address) {
    return base::Error("smtp: the server does not offer SMTPUTF8, which the address " + base::Quote(address) + " needs");
}

bool ServerAtFault(const base::Error& error) {
    const std::string_view at = error.Stage();
    const bool beforeEnvelope = at == stage::kConnect || at == stage::kTls || at == stage::kGreeting ||
                                at == stage::kHello || at == stage::kStartTls || at == stage::kAuth ||
                                at == stage::kMail;
    switch (error.Class()) {
        case base::ErrorClass::Network:
        case base::ErrorClass::Timeout:
        case base::ErrorClass::Tls:
        case base::ErrorClass::Protocol:
            return true;
        case base::ErrorClass::Reply:
            if (error.ReplyCode() >= 400 && error.ReplyCode() < 500) return true;
            return at != stage::kRcpt && at != stage::kData;
        case base::ErrorClass::None:
            return beforeEnvelope;
        case base::ErrorClass::Abandoned:
            break;
    }
    return false;
}

}  // namespace smtp
