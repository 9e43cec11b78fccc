/*
 * Grows, moves and frees a byte buffer whose storage comes from SecureMemory. Appending and
 * resizing reach reserve when space runs out; it copies the contents to a larger block and
 * releases the old one, so pointers and spans taken earlier are then stale. filled_ follows the
 * largest size_ reached and tells SecureMemory::release how many bytes to wipe, so it must cover
 * whatever was written.
 */
#include "platform/SecureBytes.h"

#include "platform/SecureMemory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ondrik {

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) {
    append(bytes);
}

SecureBytes::SecureBytes(std::string_view text) {
    append(text);
}

SecureBytes::~SecureBytes() {
    release();
}

SecureBytes SecureBytes::adopt(std::uint8_t* data, std::size_t size, std::size_t capacity) {
    SecureBytes bytes;
    bytes.data_ = data;
    bytes.size_ = size;
    bytes.capacity_ = capacity;
    // Whoever filled it may have written past size.
    bytes.filled_ = capacity;
    return bytes;
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), filled_(std::exchange(other.filled_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    // Moving onto itself must do nothing, since release() would wipe and free the very block to be
    // taken.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        filled_ = std::exchange(other.filled_, 0);
    }
    return *this;
}

void SecureBytes::release() noexcept {
    SecureMemory::release(data_, capacity_, filled_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    filled_ = 0;
}

void SecureBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    auto* grown = SecureMemory::allocate(capacity);
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    if (size_ > 0) {
        std::memcpy(grown, data_, size_);
    }
    // release() resets size_ to 0, so the count is saved first. The copy above must come before
    // it, because it wipes the old block.
    const std::size_t size = size_;
    release();
    data_ = grown;
    size_ = size;
    capacity_ = capacity;
    filled_ = size;
}

void SecureBytes::reserveAdditional(std::size_t count) {
    if (size_ + count > capacity_) {
        // With capacity 100, size 90 and count 20 this reserves max(110, 200) = 200.
        reserve(std::max(size_ + count, capacity_ * 2));
    }
}

void SecureBytes::resize(std::size_t size) {
    if (size > capacity_) {
        reserve(std::max(size, capacity_ * 2));
    }
    if (size > size_) {
        // Bytes past size_ may be left from before a shrink or never have been set, so they are
        // cleared here.
        std::memset(data_ + size_, 0, size - size_);
    }
    size_ = size;
    // Shrinking leaves filled_ as it was, so the cut-off tail is still wiped on release.
    filled_ = std::max(filled_, size_);
}

// bytes must not view this buffer: growing releases the old block before the copy.
void SecureBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    reserveAdditional(bytes.size());
    // reserveAdditional has allocated: bytes is not empty.
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    filled_ = std::max(filled_, size_);
}

std::span<std::uint8_t> SecureBytes::appendSpace(std::size_t count) {
    reserveAdditional(count);
    const std::span<std::uint8_t> space(data_ + size_, count);
    size_ += count;
    filled_ = std::max(filled_, size_);
    return space;
}

void SecureBytes::append(std::string_view text) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecureBytes::push_back(std::uint8_t byte) {
    append(std::span(&byte, 1));
}

bool SecureBytes::operator==(const SecureBytes& other) const {
    return std::ranges::equal(span(), other.span());
}

} // namespace ondrik
