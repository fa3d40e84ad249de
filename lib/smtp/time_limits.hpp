#pragma once

#include <chrono>

#include "smtp/session.hpp"

namespace smtp {

// How long the client waits on the server before it gives up on the submission as on a
// broken connection. The defaults are the minimum timeouts RFC 5321 (4.5.3.2) asks a
// client to allow; tests pass short ones.
struct TimeLimits {
    using Duration = std::chrono::steady_clock::duration;

    Duration connect = std::chrono::seconds(30);      // name resolution and TCP connect
    Duration greeting = std::chrono::minutes(5);
    Duration command = std::chrono::minutes(5);       // each command and its reply, and the TLS handshake
    Duration dataCommand = std::chrono::minutes(2);   // DATA and its 354
    Duration dataBlock = std::chrono::minutes(3);     // each block of the message written
    Duration dataEnd = std::chrono::minutes(10);      // the reply to the final "."

    Duration For(Wait wait) const {
        switch (wait) {
            case Wait::Connect: return connect;
            case Wait::Greeting: return greeting;
            case Wait::DataCommand: return dataCommand;
            case Wait::DataBlock: return dataBlock;
            case Wait::DataEnd: return dataEnd;
            case Wait::Command: break;
        }
        return command;
    }
};

}  // namespace smtp
