/*
 * Replaces the global operators new and delete and, while a Watch is alive, searches each block
 * for the watched secrets just before it is freed. The constructor of Watch copies the secrets
 * into fixed storage, resets the count and then switches the search on; the destructor switches it
 * off. This state belongs to the program and not to the Watch object, so a second Watch would
 * overwrite the secrets and the count of the first.
 */
#include "freed_memory.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace freedmemory {
namespace {

constexpr std::size_t kMaxSecrets = 4;
constexpr std::size_t kMaxSecretSize = 256;

// Fixed storage: the watch must not allocate what it watches.
struct Secret {
    // Raw bytes without a terminator; only the first `size` of them count.
    std::array<char, kMaxSecretSize> bytes;
    std::size_t size = 0;
};
std::array<Secret, kMaxSecrets> secrets;
std::size_t secretCount = 0;
std::atomic<bool> watching{false};
std::atomic<std::size_t> unwiped{0};

bool holdsSecret(const void* block, std::size_t size) {
    for (std::size_t i = 0; i < secretCount; ++i) {
        // Finds a secret at any offset, but only whole: a copy with even one byte overwritten no
        // longer matches.
        if (::memmem(block, size, secrets[i].bytes.data(), secrets[i].size) != nullptr) return true;
    }
    return false;
}

void* allocate(std::size_t size) {
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // Rounds the size up to a multiple of the alignment, as C11 asks of aligned_alloc: 20 bytes at
    // alignment 16 become 35 / 16 * 16 = 32.
    void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    // Searches the usable size, which may exceed what was asked for, so the slack at the end of
    // the block is covered too. This has to happen before free(), after which the block may not be
    // read.
    if (watching.load(std::memory_order_relaxed) && holdsSecret(block, ::malloc_usable_size(block))) {
        unwiped.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(block);
}

}  // namespace

Watch::Watch(std::initializer_list<std::string_view> watched) {
    // Aborts instead of cutting the list or a secret short, since a watch on less than was asked
    // for could pass unnoticed.
    if (watched.size() > kMaxSecrets) std::abort();
    secretCount = 0;
    for (std::string_view secret : watched) {
        if (secret.empty() || secret.size() > kMaxSecretSize) std::abort();
        std::memcpy(secrets[secretCount].bytes.data(), secret.data(), secret.size());
        secrets[secretCount++].size = secret.size();
    }
    unwiped.store(0);
    // Switched on last, when the secrets and the zeroed count are in place.
    watching.store(true);
}

Watch::~Watch() { watching.store(false); }

std::size_t Watch::Unwiped() const { return unwiped.load(); }

}  // namespace freedmemory

// Every form of the global operators, so that all of them pair malloc with free.
void* operator new(std::size_t size) { return freedmemory::allocate(size); }
void* operator new[](std::size_t size) { return freedmemory::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return freedmemory::allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return freedmemory::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    // allocateAligned reports failure by throwing, but this form promises a null pointer, and an
    // exception leaving a noexcept function would end the program.
    try {
        return freedmemory::allocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return operator new(size, alignment, std::nothrow);
}
void operator delete(void* block) noexcept { freedmemory::release(block); }
void operator delete[](void* block) noexcept { freedmemory::release(block); }
// The size and alignment arguments go unused in these forms: free() takes blocks from malloc and
// aligned_alloc alike, and release() asks the allocator for the size.
void operator delete(void* block, std::size_t) noexcept { freedmemory::release(block); }
void operator delete[](void* block, std::size_t) noexcept { freedmemory::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { freedmemory::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { freedmemory::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { freedmemory::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { freedmemory::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { freedmemory::release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { freedmemory::release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { freedmemory::release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { freedmemory::release(block); }
