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
constexpr std::size_t hugePage = std::size_t{2} << 20;

// Whole huge pages, so that the block can be backed by them from its first byte to its last.
std::size_t mappedLength(std::size_t capacity) {
    return (capacity + hugePage - 1) / hugePage * hugePage;
}

// Maps length bytes at a huge-page boundary, giving back the slack around them.
std::uint8_t* mapAligned(std::size_t length) noexcept {
    const std::size_t slack = hugePage;
    void* mapping =
        mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    auto* start = static_cast<std::uint8_t*>(mapping);
    const std::size_t lead =
        (hugePage - reinterpret_cast<std::uintptr_t>(start) % hugePage) % hugePage;
    std::uint8_t* aligned = start + lead;
    if (lead != 0) {
        munmap(start, lead);
    }
    if (const std::size_t trail = slack - lead; trail != 0) {
        munmap(aligned + length, trail);
    }
    return aligned;
}

std::uint8_t* mapLargeBlock(std::size_t capacity) noexcept {
    const std::size_t length = mappedLength(capacity);
    std::uint8_t* block = mapAligned(length);
    if (block == nullptr) {
        return nullptr;
    }
    // Each is a wish: a kernel without the feature leaves the block as it is.
    madvise(block, length, MADV_DONTDUMP);
    madvise(block, length, MADV_DONTFORK);
    madvise(block, length, MADV_HUGEPAGE);
    return block;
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
