/*
 * Owns bytes through a pointer to Storage and lends them out uncopied. A default-constructed or
 * moved-from buffer has no Storage and reads as empty.
 */
#include "client/SecureBufferStorage.h"

namespace ondrik {

SecureBuffer::SecureBuffer() = default;
SecureBuffer::SecureBuffer(std::span<const std::uint8_t> bytes)
    : storage_(std::make_unique<Storage>(Storage{SecureBytes(bytes)})) {}
SecureBuffer::SecureBuffer(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
// Defined where Storage is complete, which unique_ptr needs to delete it.
SecureBuffer::~SecureBuffer() = default;
SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept = default;
SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept = default;

std::span<const std::uint8_t> SecureBuffer::bytes() const {
    return storage_ ? storage_->bytes.span() : std::span<const std::uint8_t>();
}

std::string_view SecureBuffer::view() const {
    return storage_ ? storage_->bytes.view() : std::string_view();
}

} // namespace ondrik
