#include "rig/rig_dir.hpp"

#include <cstdlib>

namespace rig {

base::Result<std::string> RigDirFromEnvironment() {
    const char* dir = std::getenv("RIG_DIR");
    if (dir == nullptr || *dir == '\0') {
        return base::Fail(
            "RIG_DIR is not set: run this test through ctest, whose fixtures make the test CA and start the "
            "broker, or start them with scripts/test-ca.sh DIR/ca and scripts/rabbitmq-rig.sh start DIR/broker "
            "and set RIG_DIR=DIR");
    }
    return std::string(dir);
}

}  // namespace rig
