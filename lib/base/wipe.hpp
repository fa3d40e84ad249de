#pragma once

#include <string>

namespace base {

// Overwrites every byte the buffer owns, up to its capacity, in a way the compiler may not
// leave out, then empties it; the allocation stays with the buffer. For copies of
// passwords and tokens, once they have been written where they had to go.
void Wipe(std::string& buffer) noexcept;

}  // namespace base
