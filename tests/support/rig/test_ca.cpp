#include "rig/test_ca.hpp"

#include <filesystem>

#include "rig/rig_dir.hpp"

namespace rig {

base::Result<TestCa> TestCa::InDirectory(const std::string& dir) {
    const std::filesystem::path base = std::filesystem::absolute(dir);
    auto file = [&](const char* name) { return (base / name).string(); };
    TestCa ca{
        .dir = base.string(),
        .caCert = file("ca.pem"),
        .serverCert = file("server.pem"),
        .serverKey = file("server.key"),
        .otherCert = file("other.pem"),
        .otherKey = file("other.key"),
        .clientCert = file("client.pem"),
        .clientKey = file("client.key"),
    };
    for (const std::string* path :
         {&ca.caCert, &ca.serverCert, &ca.serverKey, &ca.otherCert, &ca.otherKey, &ca.clientCert, &ca.clientKey}) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(*path, error)) {
            return base::Fail("test CA file " + *path + " is missing: make it with scripts/test-ca.sh " + ca.dir);
        }
    }
    return ca;
}

base::Result<TestCa> TestCa::FromEnvironment() {
    auto rigDir = RigDirFromEnvironment();
    if (!rigDir) {
        return base::Fail(rigDir.error());
    }
    return InDirectory(*rigDir + "/ca");
}

}  // namespace rig
