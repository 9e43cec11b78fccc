#include "platform/SecureMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <sodium.h>
#include <sys/mman.h>

namespace ondrik::SecureMemory {

namespace {

constexpr std::size_t largeBlock = std::size_t{1} << 20;
constexpr std::size_t largeBlockStep = std::size_t{2} << 20;

// Whole steps of 2 MiB: a request and its answer, or a payload and its output, differ by a few
// KiB, and would otherwise never fit in each other's kept block.
std::size_t mappedLength(std::size_t capacity) {
    return (capacity + largeBlockStep - 1) / largeBlockStep * largeBlockStep;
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
