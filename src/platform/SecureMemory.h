#pragma once

#include <cstddef>
#include <cstdint>

// Where secret bytes live. Large blocks are mapped on their own: left out of core dumps and
// out of the children forked to run gpg (copying their page tables made every gpg start
// slower). A large block given back is unmapped, or handed to the keeper the program set.
namespace ondrik::SecureMemory {

// Keeps large blocks given back, wiped, for the next payload of about their size. The connector
// sets one; a client library inside another program sets none and starts no thread.
class BlockKeeper {
public:
    BlockKeeper() = default;
    BlockKeeper(const BlockKeeper&) = delete;
    BlockKeeper& operator=(const BlockKeeper&) = delete;
    virtual ~BlockKeeper() = default;

    // A kept block of at least length bytes, cut to length; nullptr when none fits.
    virtual std::uint8_t* take(std::size_t length) noexcept = 0;
    // False when the block is not kept and remains the caller's to unmap.
    virtual bool keep(std::uint8_t* data, std::size_t length) noexcept = 0;
};

// The keeper must outlive every block; blocks given back before it was set are unmapped.
void keepLargeBlocksIn(BlockKeeper& keeper) noexcept;

// nullptr when the memory is not available.
std::uint8_t* allocate(std::size_t capacity) noexcept;

// Wipes all capacity bytes, then gives the block back; capacity is what allocate was given.
void release(std::uint8_t* data, std::size_t capacity) noexcept;
// The same when only the first filled bytes were ever written: the rest are still as fresh
// memory is, or as the last owner's wipe left them, and wiping them would only touch pages.
void release(std::uint8_t* data, std::size_t capacity, std::size_t filled) noexcept;

} // namespace ondrik::SecureMemory
