#pragma once

#include "platform/SecureMemory.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ondrik {

// Large blocks given back are kept a second, wiped, for the next payloads: large payloads
// come in bursts of the same few sizes, and fresh memory costs more than the work done on it
// (on a virtual machine each new page may be a trip to the host). A thread of its own, started
// with the first block kept, unmaps each block once its time is up: the connector's alone, since
// a library must not start threads inside the program that links it.
class KeptBlocks final : public SecureMemory::BlockKeeper {
public:
    // The program's one keeper, never destroyed, since blocks may still be given back while
    // statics are destroyed.
    static KeptBlocks& shared();

    // The smaller blocks are given back when none fits: the caller maps a fresh block, and
    // holding them beside it would only raise the peak.
    std::uint8_t* take(std::size_t length) noexcept override;
    bool keep(std::uint8_t* data, std::size_t length) noexcept override;

private:
    using Clock = std::chrono::steady_clock;

    struct KeptBlock {
        std::uint8_t* data = nullptr;
        std::size_t length = 0;
        Clock::time_point until;
    };

    KeptBlocks() = default;

    void unmapSmallerThan(std::size_t length);
    std::size_t keptLength() const;
    [[noreturn]] void trimExpired();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeptBlock> blocks_;
    bool trimmerStarted_ = false;
};

} // namespace ondrik
