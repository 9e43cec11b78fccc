#include "platform/SecureMemory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <numeric>
#include <sodium.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace ondrik::SecureMemory {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t largeBlock = std::size_t{1} << 20;
constexpr std::size_t hugePage = std::size_t{2} << 20;
constexpr auto keptFor = std::chrono::seconds(5);
constexpr std::size_t keptLimit = std::size_t{256} << 20;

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

struct KeptBlock {
    std::uint8_t* data;
    std::size_t length;
    Clock::time_point until;
};

// Large blocks given back are kept a few seconds, wiped, for the next payloads: large payloads
// come in bursts of the same few sizes, and fresh memory costs more than the work done on it
// (on a virtual machine each new page may be a trip to the host).
class KeptBlocks {
public:
    // A kept block of at least length bytes, cut to length; nullptr when none fits. The smaller
    // ones are given back then: the caller maps a fresh block, and holding them beside it would
    // only raise the peak.
    std::uint8_t* take(std::size_t length) noexcept {
        try {
            const std::lock_guard lock(mutex_);
            const auto fits = [length](const KeptBlock& block) {
                // A much larger block is left for a payload of its own size.
                return block.length >= length && block.length <= 2 * length;
            };
            auto best = blocks_.end();
            for (auto block = blocks_.begin(); block != blocks_.end(); ++block) {
                if (fits(*block) && (best == blocks_.end() || block->length < best->length)) {
                    best = block;
                }
            }
            if (best == blocks_.end()) {
                unmapSmallerThan(length);
                return nullptr;
            }
            const KeptBlock taken = *best;
            blocks_.erase(best);
            if (taken.length > length) {
                munmap(taken.data + length, taken.length - length);
            }
            return taken.data;
        } catch (...) {
            return nullptr;
        }
    }

    // False when the block is not kept and remains the caller's to unmap.
    bool keep(std::uint8_t* data, std::size_t length) noexcept {
        try {
            const std::lock_guard lock(mutex_);
            if (keptLength() + length > keptLimit) {
                return false;
            }
            if (!trimmerStarted_) {
                std::thread([this] { trimExpired(); }).detach();
                trimmerStarted_ = true;
            }
            blocks_.push_back(KeptBlock{data, length, Clock::now() + keptFor});
        } catch (...) {
            return false;
        }
        changed_.notify_one();
        return true;
    }

private:
    void unmapSmallerThan(std::size_t length) {
        const auto smaller = [length](const KeptBlock& block) { return block.length < length; };
        for (const KeptBlock& block : blocks_) {
            if (smaller(block)) {
                munmap(block.data, block.length);
            }
        }
        std::erase_if(blocks_, smaller);
    }

    std::size_t keptLength() const {
        return std::accumulate(
            blocks_.begin(), blocks_.end(), std::size_t{0},
            [](std::size_t sum, const KeptBlock& block) { return sum + block.length; });
    }

    [[noreturn]] void trimExpired() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (blocks_.empty()) {
                changed_.wait(lock);
                continue;
            }
            // Blocks stay in the order they were given back, so the first expires first. A copy,
            // since the list may change while this waits.
            const Clock::time_point earliest = blocks_.front().until;
            changed_.wait_until(lock, earliest);
            const auto now = Clock::now();
            const auto firstKept =
                std::find_if(blocks_.begin(), blocks_.end(),
                             [now](const KeptBlock& block) { return block.until > now; });
            for (auto block = blocks_.begin(); block != firstKept; ++block) {
                munmap(block->data, block->length);
            }
            blocks_.erase(blocks_.begin(), firstKept);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeptBlock> blocks_;
    bool trimmerStarted_ = false;
};

// Never destroyed, since blocks may still be given back while statics are destroyed.
KeptBlocks& keptBlocks() {
    static auto* const blocks = new KeptBlocks;
    return *blocks;
}

} // namespace

std::uint8_t* allocate(std::size_t capacity) noexcept {
    if (capacity >= largeBlock) {
        if (std::uint8_t* kept = keptBlocks().take(mappedLength(capacity))) {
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
        if (!keptBlocks().keep(data, mappedLength(capacity))) {
            munmap(data, mappedLength(capacity));
        }
    } else {
        ::operator delete(data);
    }
}

} // namespace ondrik::SecureMemory
