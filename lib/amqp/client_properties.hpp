#pragma once

#include "amqp/table.hpp"

namespace amqp {

inline constexpr const char* kClientProduct = "AMQP 0.9.1 Client";
inline constexpr const char* kClientVersion = "1.0.0";
inline constexpr const char* kClientPlatform = "C++23";

// The client properties of start-ok: what the client is, and the broker extensions it
// understands (connection.blocked, consumer cancel notifications, basic.nack, publisher
// confirms), each the boolean true.
Table ClientProperties();

}  // namespace amqp
