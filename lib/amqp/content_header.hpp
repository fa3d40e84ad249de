#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "amqp/delivery.hpp"
#include "amqp/error.hpp"

namespace amqp {

// The frame that follows a content-carrying method (basic.deliver): the size of the body
// still to come and the message's properties.
struct ContentHeader {
    std::uint16_t ClassId = 60;
    std::uint64_t BodySize = 0;
    amqp::Properties Properties{};

    friend bool operator==(const ContentHeader&, const ContentHeader&) = default;
};

// Missing bytes and trailing bytes are errors (501).
Expected<ContentHeader> DecodeContentHeader(std::string_view payload);
Expected<std::string> EncodeContentHeader(const ContentHeader& header);

}  // namespace amqp
