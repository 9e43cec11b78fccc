#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ondrik {

// A byte buffer for payloads that may hold plaintext, tokens or key material.
// It wipes every byte it ever held before releasing its allocation, also when it
// grows, and is moved rather than copied so no stray copy is left unwiped.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::span<const std::uint8_t> bytes);
    explicit SecureBytes(std::string_view text);
    ~SecureBytes();

    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    SecureBytes clone() const { return SecureBytes(span()); }

    // Takes over an allocation made with SecureMemory::allocate(capacity) holding size
    // bytes; it is wiped whole and freed like any other.
    static SecureBytes adopt(std::uint8_t* data, std::size_t size, std::size_t capacity);

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    void reserve(std::size_t capacity);
    // Room for count more bytes, growing geometrically so appends stay linear.
    void reserveAdditional(std::size_t count);
    // Sets the size; bytes beyond the old size are zero.
    void resize(std::size_t size);
    void append(std::span<const std::uint8_t> bytes);
    // Grows by count bytes that the caller fills in; returns them.
    std::span<std::uint8_t> appendSpace(std::size_t count);
    void append(std::string_view text);
    void push_back(std::uint8_t byte);

    bool operator==(const SecureBytes& other) const;

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // The largest size reached: bytes beyond it were never written through this buffer.
    std::size_t filled_ = 0;
};

} // namespace ondrik
