/*
 * Builds each message from shared fragments: an opening that quotes the file name and, for a key
 * of the wrong type or size, an ending that says which keys are accepted. Reasons, key types and
 * steps are inserted unquoted, as the caller words them.
 */
#include "dkim/key_error.hpp"

#include <string>

#include "base/quote.hpp"

namespace dkim {
namespace {

std::string keyFile(std::string_view file) { return "DKIM_KEY_FILE " + base::Quote(file); }

// Takes the figure from kMinRsaBits, which LoadSigner also checks against, so message and check
// agree.
std::string taken() { return "; DKIM takes RSA of " + std::to_string(kMinRsaBits) + " bits or more, or Ed25519"; }

}  // namespace

base::Error KeyFileUnreadable(std::string_view file, std::string_view reason) {
    return base::Error(keyFile(file) + " cannot be read: " + std::string(reason));
}

base::Error NotAPrivateKey(std::string_view file) {
    return base::Error(keyFile(file) + " holds no PEM private key (an encrypted one is not read)");
}

base::Error RsaKeyTooShort(std::string_view file, int bits) {
    return base::Error(keyFile(file) + " holds an RSA key of " + std::to_string(bits) + " bits" + taken());
}

base::Error WrongKeyType(std::string_view file, std::string_view kind) {
    return base::Error(keyFile(file) + " holds a key of type " + std::string(kind) + taken());
}

base::Error SigningFailed(std::string_view step) {
    return base::Error("DKIM signing failed: " + std::string(step));
}

}  // namespace dkim
