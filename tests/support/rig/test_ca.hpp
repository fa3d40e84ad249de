#pragma once

#include <string>

#include "base/error.hpp"

namespace rig {

// The files scripts/test-ca.sh makes: a test CA, and certificates it signed for the
// broker (localhost, 127.0.0.1, ::1), for another host only (wrong.example), and for a
// client (clientAuth). Paths are absolute; keys are PEM, unencrypted.
struct TestCa {
    std::string dir;
    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string otherCert;
    std::string otherKey;
    std::string clientCert;
    std::string clientKey;

    // The CA under $RIG_DIR/ca. Missing RIG_DIR or a missing file is an error that says
    // what to run: a test that needs the CA must fail without it, never skip.
    static base::Result<TestCa> FromEnvironment();

    // The CA in `dir`, every file checked to exist.
    static base::Result<TestCa> InDirectory(const std::string& dir);
};

}  // namespace rig
