#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ondrik {

// Bytes the connector handed back, such as a plaintext: held in memory kept out of core dumps
// and wiped when the buffer is destroyed. Moved, never copied, so no unwiped copy is left.
class SecureBuffer {
public:
    SecureBuffer();
    explicit SecureBuffer(std::span<const std::uint8_t> bytes);
    ~SecureBuffer();
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    // The same bytes as text, such as an armored message.
    [[nodiscard]] std::string_view view() const;
    [[nodiscard]] std::size_t size() const { return bytes().size(); }
    [[nodiscard]] bool empty() const { return size() == 0; }

    // The library's own storage, which the buffer takes over without copying it.
    struct Storage;
    explicit SecureBuffer(std::unique_ptr<Storage> storage);

private:
    std::unique_ptr<Storage> storage_;
};

} // namespace ondrik
