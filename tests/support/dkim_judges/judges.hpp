#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace dkimjudge {

// A key record as the signer prints it for a zone file:
//   name. IN TXT "string" "string"...
struct KeyRecord {
    std::string name;  // without the final dot
    std::vector<std::string> strings;

    std::string Text() const;  // the strings joined, as a verifier reads them
};

base::Result<KeyRecord> ParseKeyRecord(std::string_view line);

// Each verifies the topmost DKIM-Signature of `message` (CR LF or LF line ends) with the
// key of `record`; the error carries what the verifier said.
base::Status PythonDkimVerifies(std::string_view message, const KeyRecord& record);
// `workDir` is an existing folder for the private resolv.conf.
base::Status OpendkimVerifies(std::string_view message, const KeyRecord& record, const std::string& workDir);

}  // namespace dkimjudge
