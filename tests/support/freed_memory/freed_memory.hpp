#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

// Finds copies of secrets that were freed without being wiped.
//
// Linking this library replaces the program's global operator new and delete (malloc and
// free underneath). While a watch runs, every block handed back to operator delete is
// first searched for the watched byte strings; a block that still holds one is a copy
// that nobody wiped. Blocks still alive when the watch ends are not seen, so the code
// under test must release everything inside the watch, and the test must make its own
// copies of the secrets before the watch starts and drop them after it ends.
//
// Link it only into a test executable of its own, and run one watch at a time on one
// thread: the blocks of every thread are searched.
namespace freedmemory {

class Watch {
public:
    // At most four secrets, each at most 256 bytes and not empty.
    explicit Watch(std::initializer_list<std::string_view> secrets);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Blocks freed since the watch began that held one of the secrets.
    std::size_t Unwiped() const;
};

}  // namespace freedmemory
