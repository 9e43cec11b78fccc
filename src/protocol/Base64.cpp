#include "protocol/Base64.h"

#include <sodium.h>

namespace ondrik::Base64 {

namespace {
constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
}

std::size_t encodedLength(std::size_t byteCount) {
    // libsodium counts the terminating NUL.
    return sodium_base64_ENCODED_LEN(byteCount, variant) - 1;
}

void appendEncoded(std::span<const std::uint8_t> bytes, SecureBytes& out) {
    const std::size_t offset = out.size();
    const std::size_t length = encodedLength(bytes.size());
    out.resize(offset + length + 1);
    sodium_bin2base64(reinterpret_cast<char*>(out.data() + offset), length + 1, bytes.data(),
                      bytes.size(), variant);
    out.resize(offset + length);
}

std::optional<SecureBytes> decode(std::string_view text) {
    if (text.empty()) {
        return SecureBytes();
    }
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    SecureBytes bytes;
    bytes.resize(text.size() / 4 * 3);
    std::size_t decodedLength = 0;
    const char* end = nullptr;
    const int status = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(),
                                         nullptr, &decodedLength, &end, variant);
    if (status != 0 || end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(decodedLength);
    return bytes;
}

} // namespace ondrik::Base64
