#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace email {

// What identifies one request across its attempts: the AMQP message-id property when the
// publisher set one (an empty one counts as unset), else the body of the delivery.
struct RequestKey {
    std::optional<std::string_view> AmqpMessageId;
    std::string_view Body;
};

// The Message-ID value "<id@domain>": the id is the first 128 bits of a SHA-256 over the
// key (tagged with which of the two it is), in lower-case hex, so every attempt of one
// request, and a copy that went out twice, carries the same one. `domain` is that of the
// sender's address. Fails with "message-id: SHA-256 failed" when the digest cannot be
// made (no memory).
base::Result<std::string> MessageIdFor(const RequestKey& key, std::string_view domain);

}  // namespace email
