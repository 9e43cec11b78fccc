#include "protocol/Base64.h"

#include <array>

namespace ondrik::Base64 {

namespace {

constexpr char padding = '=';
constexpr std::uint16_t notInAlphabet = 0x100;

// One cache line, so that which entries encoding touches does not show in cache timing.
alignas(64) constexpr std::array<char, 64> alphabet = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

constexpr std::array<std::uint16_t, 256> makeSextets() {
    std::array<std::uint16_t, 256> sextets{};
    sextets.fill(notInAlphabet);
    for (std::size_t index = 0; index < alphabet.size(); ++index) {
        sextets[static_cast<unsigned char>(alphabet[index])] = static_cast<std::uint16_t>(index);
    }
    return sextets;
}

alignas(64) constexpr std::array<std::uint16_t, 256> sextets = makeSextets();

std::uint32_t sextetOf(char character) {
    return sextets[static_cast<unsigned char>(character)];
}

constexpr std::uint32_t failedGroup = std::uint32_t{1} << 24;

// The 24 bits of one group of four, with failedGroup set when a character is not in the
// alphabet.
std::uint32_t groupOf(const char* text) {
    const std::uint32_t first = sextetOf(text[0]);
    const std::uint32_t second = sextetOf(text[1]);
    const std::uint32_t third = sextetOf(text[2]);
    const std::uint32_t fourth = sextetOf(text[3]);
    const std::uint32_t bits = ((first << 18) | (second << 12) | (third << 6) | fourth) & 0xFFFFFF;
    return bits | (((first | second | third | fourth) & notInAlphabet) << 16);
}

// The final group may end in "=" or "=="; the bits it leaves unused must be zero.
bool decodeFinalGroup(std::string_view group, std::uint8_t* out, std::size_t& written) {
    const std::size_t padded = group[3] != padding ? 0 : group[2] != padding ? 1 : 2;
    std::array<char, 4> filled{group[0], group[1], group[2], group[3]};
    for (std::size_t index = 4 - padded; index < 4; ++index) {
        filled[index] = 'A';
    }
    const std::uint32_t bits = groupOf(filled.data());
    const std::uint32_t unusedBits = padded == 0 ? 0 : padded == 1 ? 0xFF : 0xFFFF;
    if ((bits & failedGroup) != 0 || (bits & unusedBits) != 0) {
        return false;
    }
    const std::size_t count = 3 - padded;
    for (std::size_t index = 0; index < count; ++index) {
        out[index] = static_cast<std::uint8_t>(bits >> (16 - 8 * index));
    }
    written = count;
    return true;
}

} // namespace

std::size_t encodedLength(std::size_t byteCount) {
    return (byteCount + 2) / 3 * 4;
}

void appendEncoded(std::span<const std::uint8_t> bytes, SecureBytes& out) {
    const std::span<std::uint8_t> target = out.appendSpace(encodedLength(bytes.size()));
    auto* next = target.data();
    const auto put = [&next](std::uint32_t sextet) {
        *next++ = static_cast<std::uint8_t>(alphabet[sextet & 63]);
    };
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const std::uint32_t bits = (std::uint32_t{bytes[index]} << 16) |
                                   (std::uint32_t{bytes[index + 1]} << 8) | bytes[index + 2];
        put(bits >> 18);
        put(bits >> 12);
        put(bits >> 6);
        put(bits);
    }
    const std::size_t left = bytes.size() - index;
    if (left == 0) {
        return;
    }
    const std::uint32_t bits = (std::uint32_t{bytes[index]} << 16) |
                               (left == 2 ? std::uint32_t{bytes[index + 1]} << 8 : 0);
    put(bits >> 18);
    put(bits >> 12);
    if (left == 2) {
        put(bits >> 6);
    } else {
        *next++ = padding;
    }
    *next = padding;
}

std::optional<SecureBytes> decode(std::string_view text) {
    if (text.empty()) {
        return SecureBytes();
    }
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t fullGroups = text.size() / 4 - 1;
    SecureBytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint8_t* out = bytes.appendSpace(fullGroups * 3).data();
    std::uint32_t failures = 0;
    for (std::size_t group = 0; group < fullGroups; ++group) {
        const std::uint32_t bits = groupOf(text.data() + group * 4);
        failures |= bits;
        out[0] = static_cast<std::uint8_t>(bits >> 16);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits);
        out += 3;
    }
    std::array<std::uint8_t, 3> last{};
    std::size_t lastLength = 0;
    if ((failures & failedGroup) != 0 ||
        !decodeFinalGroup(text.substr(fullGroups * 4), last.data(), lastLength)) {
        return std::nullopt;
    }
    bytes.append(std::span<const std::uint8_t>(last.data(), lastLength));
    return bytes;
}

} // namespace ondrik::Base64
