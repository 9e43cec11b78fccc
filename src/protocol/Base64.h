#pragma once

#include "platform/SecureBytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ondrik::Base64 {

// Standard alphabet with "=" padding and no line breaks.
std::size_t encodedLength(std::size_t byteCount);

// Appends the encoding of bytes to out without an intermediate copy.
void appendEncoded(std::span<const std::uint8_t> bytes, SecureBytes& out);

// Strict: wrong alphabet, missing or misplaced padding, stray characters or
// non-zero trailing bits all fail.
std::optional<SecureBytes> decode(std::string_view text);

} // namespace ondrik::Base64
