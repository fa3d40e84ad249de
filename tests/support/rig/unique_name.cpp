#include "rig/unique_name.hpp"

#include <unistd.h>

#include <atomic>
#include <random>

namespace rig {

std::string UniqueName(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    const unsigned salt = random();
    std::string name(prefix);
    name.append("-").append(std::to_string(::getpid())).append("-").append(std::to_string(++counter)).append("-");
    for (int shift = 0; shift < 16; shift += 4) {
        name += kHex[(salt >> shift) & 0xF];
    }
    return name;
}

}  // namespace rig
