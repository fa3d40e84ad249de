#pragma once

#include <cstdlib>

#include "rig/test_ca.hpp"

// The client trusts the system store, which SSL_CERT_FILE names. The process-wide TLS
// context reads it once, at the first STARTTLS, so this must run before that; it makes
// sure the store is the rig's CA whatever the test runner's environment says.
inline void trustTheTestCa(const rig::TestCa& ca) { ::setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1); }
