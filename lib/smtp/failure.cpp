#include "smtp/failure.hpp"

#include <string>

#include "base/quote.hpp"

namespace smtp {

base::Error SmtpUtf8NotOffered(std::string_view address) {
    return base::Error("smtp: the server does not offer SMTPUTF8, which the address " + base::Quote(address) + " needs");
}

bool ServerAtFault(const base::Error& error) {
    switch (error.Class()) {
        case base::ErrorClass::Network:
        case base::ErrorClass::Timeout:
        case base::ErrorClass::Tls:
        case base::ErrorClass::Protocol:
            return true;
        case base::ErrorClass::Reply:
            if (error.ReplyCode() == 421) return true;
            break;
        case base::ErrorClass::None:
            break;
    }
    const std::string_view at = error.Stage();
    return at == stage::kConnect || at == stage::kTls || at == stage::kGreeting || at == stage::kHello ||
           at == stage::kStartTls || at == stage::kAuth;
}

}  // namespace smtp
