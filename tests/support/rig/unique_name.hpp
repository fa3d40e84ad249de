#pragma once

#include <string>
#include <string_view>

namespace rig {

// "prefix-<pid>-<n>-<random>": distinct across the test processes sharing one broker and
// across calls in one process, for queue and vhost names that keep tests apart.
std::string UniqueName(std::string_view prefix);

}  // namespace rig
