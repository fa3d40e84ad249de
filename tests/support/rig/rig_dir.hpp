#pragma once

#include <string>

#include "base/error.hpp"

namespace rig {

// $RIG_DIR, the folder CTest's fixtures fill with the test CA (ca/) and the broker
// (broker/). Unset or empty is an error telling how to run the test.
base::Result<std::string> RigDirFromEnvironment();

}  // namespace rig
