#include "base/wipe.hpp"

#include "base/platform.hpp"

namespace base {

void Wipe(std::string& buffer) noexcept {
    // Growing to the capacity never reallocates, and brings the bytes past the end (left
    // by an earlier, longer content) into reach.
    buffer.resize(buffer.capacity());
    platform::WipeBytes(buffer.data(), buffer.size());
    buffer.clear();
}

}  // namespace base
