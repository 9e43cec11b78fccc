#pragma once

#include <cstddef>
#include <string_view>

// Well-formed UTF-8, checked byte by byte: what the wire format and gpg's output need, without
// the Unicode tables that only display and white-space rules need.
namespace ondrik::Utf8 {

// Length of the well-formed UTF-8 sequence starting at text[index] (no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view text, std::size_t index);

bool isValid(std::string_view text);

} // namespace ondrik::Utf8
