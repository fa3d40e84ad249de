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
        {"product", {std::string(ClientProduct)}},
        {"version", {std::string(ClientVersion)}},
        {"platform", {std::string(ClientPlatform)}},
        {"capabilities", {capabilities}},
    };
}

}  // namespace amqp
