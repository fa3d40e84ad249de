#include "amqp/client_properties.hpp"

#include <string>

namespace amqp {

Table ClientProperties() {
    const Table capabilities{
        {"connection.blocked", {true}},
        {"consumer_cancel_notify", {true}},
        {"basic.nack", {true}},
        {"publisher_confirms", {true}},
    };
    return Table{
        {"product", {std::string(kClientProduct)}},
        {"version", {std::string(kClientVersion)}},
        {"platform", {std::string(kClientPlatform)}},
        {"capabilities", {capabilities}},
    };
}

}  // namespace amqp
