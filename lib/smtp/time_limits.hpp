#pragma once

#include <chrono>

#include "smtp/session.hpp"

namespace smtp {

// How long the client waits on the server before it gives up on the submission as on a
// broken connection. The defaults are the minimum timeouts RFC 5321 (4.5.3.2) asks a
// client to allow; tests pass short ones.
struct TimeLimits {
    using Duration = std::chrono::steady_clock::duration;

    Duration Connect = std::chrono::seconds(30);      // name resolution and TCP connect
    Duration Greeting = std::chrono::minutes(5);
    Duration Command = std::chrono::minutes(5);       // each command and its reply, and the TLS handshake
    Duration DataCommand = std::chrono::minutes(2);   // DATA and its 354
    Duration DataBlock = std::chrono::minutes(3);     // each block of the message written
    Duration DataEnd = std::chrono::minutes(10);      // the reply to the final "."

    Duration For(Wait wait) const {
        switch (wait) {
            case Wait::Connect: return Connect;
            case Wait::Greeting: return Greeting;
            case Wait::DataCommand: return DataCommand;
            case Wait::DataBlock: return DataBlock;
            case Wait::DataEnd: return DataEnd;
            case Wait::Command: break;
        }
        return Command;
    }
};

}  // namespace smtp
