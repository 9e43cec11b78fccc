#include "platform/SecureMemory.h"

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
void* mapAligned(std::size_t length) noexcept {
    const std::size_t slack = hugePage;
    void* mapping =
        mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start) {
        munmap(mapping, aligned - start);
    }
    if (const std::uintptr_t end = start + length + slack; end > aligned + length) {
        munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    }
    return reinterpret_cast<void*>(aligned);
}

std::uint8_t* mapLargeBlock(std::size_t capacity) noexcept {
    const std::size_t length = mappedLength(capacity);
    void* block = mapAligned(length);
    if (block == nullptr) {
        return nullptr;
    }
    // Each is a wish: a kernel without the feature leaves the block as it is.
    madvise(block, length, MADV_DONTDUMP);
    madvise(block, length, MADV_DONTFORK);
    madvise(block, length, MADV_HUGEPAGE);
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
        munmap(data, mappedLength(capacity));
    } else {
        ::operator delete(data);
    }
}

} // namespace ondrik::SecureMemory
