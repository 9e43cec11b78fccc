#include "platform/SecureMemory.h"

#include "platform/KeptBlocks.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

constexpr std::size_t large = std::size_t{6} << 20;

bool isMapped(const std::uint8_t* address) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    return ::mincore(const_cast<std::uint8_t*>(address), page, &resident) == 0;
}

// The next payload of about the same size gets the block back, and nothing of what it held.
TEST(SecureMemoryTest, HandsAGivenBackBlockOutAgainWiped) {
    SecureMemory::keepLargeBlocksIn(KeptBlocks::shared());
    std::uint8_t* first = SecureMemory::allocate(large);
    ASSERT_NE(first, nullptr);
    std::fill_n(first, large, std::uint8_t{0xA5});
    SecureMemory::release(first, large);

    const std::size_t shorter = large - static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::uint8_t* second = SecureMemory::allocate(shorter);
    ASSERT_EQ(second, first);
    EXPECT_TRUE(std::all_of(second, second + shorter, [](std::uint8_t byte) { return byte == 0; }));
    SecureMemory::release(second, shorter);
}

// A small payload does not take a large block apart, and a kept block is unmapped once it has
// waited a few seconds.
TEST(SecureMemoryTest, KeepsBlocksOnlyForTheirOwnSizeAndOnlyAWhile) {
    SecureMemory::keepLargeBlocksIn(KeptBlocks::shared());
    std::uint8_t* block = SecureMemory::allocate(large);
    ASSERT_NE(block, nullptr);
    SecureMemory::release(block, large);
    std::uint8_t* small = SecureMemory::allocate(std::size_t{1} << 20);
    EXPECT_NE(small, block);
    SecureMemory::release(small, std::size_t{1} << 20);
    EXPECT_TRUE(isMapped(block));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (isMapped(block) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(isMapped(block));
}

} // namespace
} // namespace ondrik
