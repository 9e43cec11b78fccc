#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ondrik::fuzz {

// A broken property must be a crash to libFuzzer, which then keeps the input as a reproducer.
inline void check(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "Property broken: %s\n", property);
        std::abort();
    }
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Inputs with several texts keep them apart with NUL bytes, which none of them needs; the
// last part takes the rest of the input.
inline std::string_view nextPart(std::string_view& input) {
    const std::size_t end = input.find('\0');
    const std::string_view part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return part;
}

// The same text with CR LF line ends, which gpg's readers must take like LF.
inline std::string withCarriageReturns(std::string_view text) {
    std::string result;
    for (const char character : text) {
        if (character == '\n') {
            result.push_back('\r');
        }
        result.push_back(character);
    }
    return result;
}

} // namespace ondrik::fuzz
