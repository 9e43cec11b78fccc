#include "platform/KeptBlocks.h"

#include <algorithm>
#include <numeric>
#include <sys/mman.h>
#include <thread>

namespace ondrik {

namespace {

// Long enough for the next request of a burst, short enough that a connector left idle holds
// no payload's memory two seconds after the last one.
constexpr auto keptFor = std::chrono::seconds(1);
constexpr std::size_t keptLimit = std::size_t{256} << 20;

} // namespace

KeptBlocks& KeptBlocks::shared() {
    static auto* const blocks = new KeptBlocks;
    return *blocks;
}

std::uint8_t* KeptBlocks::take(std::size_t length) noexcept {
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

bool KeptBlocks::keep(std::uint8_t* data, std::size_t length) noexcept {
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

void KeptBlocks::unmapSmallerThan(std::size_t length) {
    const auto smaller = [length](const KeptBlock& block) { return block.length < length; };
    for (const KeptBlock& block : blocks_) {
        if (smaller(block)) {
            munmap(block.data, block.length);
        }
    }
    std::erase_if(blocks_, smaller);
}

std::size_t KeptBlocks::keptLength() const {
    return std::accumulate(
        blocks_.begin(), blocks_.end(), std::size_t{0},
        [](std::size_t sum, const KeptBlock& block) { return sum + block.length; });
}

void KeptBlocks::trimExpired() {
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

} // namespace ondrik
