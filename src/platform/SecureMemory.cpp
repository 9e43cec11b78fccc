#include "platform/SecureMemory.h"

#include <new>
#include <sodium.h>
#include <sys/mman.h>

namespace ondrik::SecureMemory {

namespace {

constexpr std::size_t largeBlock = std::size_t{1} << 20;

std::uint8_t* mapLargeBlock(std::size_t capacity) noexcept {
    void* block =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    // Each is a wish: a kernel without the feature leaves the block as it is.
    madvise(block, capacity, MADV_DONTDUMP);
    madvise(block, capacity, MADV_DONTFORK);
    madvise(block, capacity, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(block);
}

} // namespace

std::uint8_t* allocate(std::size_t capacity) noexcept {
    if (capacity >= largeBlock) {
        return mapLargeBlock(capacity);
    }
    return static_cast<std::uint8_t*>(::operator new(capacity, std::nothrow));
}

void release(std::uint8_t* data, std::size_t capacity) noexcept {
    if (data == nullptr) {
        return;
    }
    sodium_memzero(data, capacity);
    if (capacity >= largeBlock) {
        munmap(data, capacity);
    } else {
        ::operator delete(data);
    }
}

} // namespace ondrik::SecureMemory
