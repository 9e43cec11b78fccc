#include "platform/SecureMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ondrik::SecureMemory {

namespace {

constexpr std::size_t largeBlock = std::size_t{1} << 20;
// Whole pages, so that a kept block can be cut to a shorter length by unmapping its tail.
std::size_t mappedLength(std::size_t capacity) {
    static const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (capacity + pageSize - 1) / pageSize * pageSize;
}

// Not on huge pages: where the kernel must compact memory to find them (the usual "madvise"
// defragmentation), a fresh 64 MiB payload took five times as long as on small pages.
std::uint8_t* mapLargeBlock(std::size_t capacity) noexcept {
    const std::size_t length = mappedLength(capacity);
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    // Each is a wish: a kernel without the feature leaves the block as it is.
    madvise(block, length, MADV_DONTDUMP);
    madvise(block, length, MADV_DONTFORK);
    return static_cast<std::uint8_t*>(block);
}

std::atomic<BlockKeeper*> largeBlockKeeper{nullptr};

} // namespace

void keepLargeBlocksIn(BlockKeeper& keeper) noexcept {
    largeBlockKeeper.store(&keeper);
}

std::uint8_t* allocate(std::size_t capacity) noexcept {
    if (capacity >= largeBlock) {
        BlockKeeper* const keeper = largeBlockKeeper.load();
        if (std::uint8_t* kept =
                keeper != nullptr ? keeper->take(mappedLength(capacity)) : nullptr) {
            return kept;
        }
        return mapLargeBlock(capacity);
    }
    return static_cast<std::uint8_t*>(::operator new(capacity, std::nothrow));
}

void release(std::uint8_t* data, std::size_t capacity) noexcept {
    release(data, capacity, capacity);
}

void release(std::uint8_t* data, std::size_t capacity, std::size_t filled) noexcept {
    if (data == nullptr) {
        return;
    }
    sodium_memzero(data, std::min(filled, capacity));
    if (capacity >= largeBlock) {
        BlockKeeper* const keeper = largeBlockKeeper.load();
        if (keeper == nullptr || !keeper->keep(data, mappedLength(capacity))) {
            munmap(data, mappedLength(capacity));
        }
    } else {
        ::operator delete(data);
    }
}

} // namespace ondrik::SecureMemory
