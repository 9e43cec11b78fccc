/*
 * Converts between bytes and padded Base64 text, with SecureBytes holding the output. On x86-64
 * processors with AVX2, vector loops take the bulk of the input and report how far they came; the
 * scalar loops carry on from there and are the whole path elsewhere. Decoding holds back the last
 * group of four, the only one that may carry padding. Invalid characters are gathered as a flag
 * over all full groups and tested once, after which decode returns either the complete result or
 * nullopt.
 */
#include "protocol/Base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ondrik::Base64 {

namespace {

constexpr char padding = '=';
// Lies above the largest sextet, 63, so it survives when several table entries are combined with
// OR.
constexpr std::uint16_t notInAlphabet = 0x100;

// One cache line, so that which entries encoding touches does not show in cache timing.
alignas(64) constexpr std::array<char, 64> alphabet = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// Inverts alphabet at compile time; a character outside it keeps the notInAlphabet mark.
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
    // Where char is signed, a byte from 0x80 up would be a negative index without this cast.
    return sextets[static_cast<unsigned char>(character)];
}

// The first bit above the 24 data bits, so a group and its failure mark fit in one value.
constexpr std::uint32_t failedGroup = std::uint32_t{1} << 24;

// The 24 bits of one group of four, with failedGroup set when a character is not in the
// alphabet.
std::uint32_t groupOf(const char* text) {
    const std::uint32_t first = sextetOf(text[0]);
    const std::uint32_t second = sextetOf(text[1]);
    const std::uint32_t third = sextetOf(text[2]);
    const std::uint32_t fourth = sextetOf(text[3]);
    // "TWFu" has the sextets 19, 22, 5 and 46, which join to 0x4D616E. The mask keeps the mark of
    // a bad first character out of the upper bits; the data bits mean nothing once failedGroup is
    // set.
    const std::uint32_t bits = ((first << 18) | (second << 12) | (third << 6) | fourth) & 0xFFFFFF;
    // Moves the mark from bit 8 to bit 24, where failedGroup is.
    return bits | (((first | second | third | fourth) & notInAlphabet) << 16);
}

// The final group may end in "=" or "=="; the bits it leaves unused must be zero.
bool decodeFinalGroup(std::string_view group, std::uint8_t* out, std::size_t& written) {
    // Only a trailing "=" or "==" counts as padding. In "TQ=x" the "=" stays in place and fails as
    // a character outside the alphabet.
    const std::size_t padded = group[3] != padding ? 0 : group[2] != padding ? 1 : 2;
    std::array<char, 4> filled{group[0], group[1], group[2], group[3]};
    for (std::size_t index = 4 - padded; index < 4; ++index) {
        // 'A' stands for sextet 0, so it fills the group without adding bits.
        filled[index] = 'A';
    }
    const std::uint32_t bits = groupOf(filled.data());
    // "TQ==" gives 0x4D0000, whose low 16 bits are zero, and decodes to the byte 0x4D. "TR=="
    // gives 0x4D1000 and is refused, so one byte sequence has just one accepted spelling.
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

#if defined(__x86_64__)

bool hasAVX2() {
    // The processor is asked once; later calls reuse the answer.
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

// Encodes 24 bytes per round into 32 characters while 28 bytes can be read, and returns the
// count of bytes encoded. The sextets are spread with multiplies and mapped to characters with
// in-register tables, so no memory access depends on the payload.
__attribute__((target("avx2"))) std::size_t encodeWithAVX2(std::span<const std::uint8_t> bytes,
                                                           std::uint8_t* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                            2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets =
        _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                         -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t index = 0;
    // The second load starts 12 bytes in and reads 16, hence 28 readable bytes although a round
    // uses 24. The tail is left to the caller.
    for (; index + 28 <= bytes.size(); index += 24) {
        const auto* first = reinterpret_cast<const __m128i*>(bytes.data() + index);
        const auto* second = reinterpret_cast<const __m128i*>(bytes.data() + index + 12);
        const __m256i loaded = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(first)), _mm_loadu_si128(second), 1);
        const __m256i spreadBytes = _mm256_shuffle_epi8(loaded, spread);
        // Multiplying by a power of two and keeping the high half shifts right. This gives each
        // 16-bit lane its own shift distance, for which AVX2 has no direct instruction.
        const __m256i outerSextets =
            _mm256_mulhi_epu16(_mm256_and_si256(spreadBytes, _mm256_set1_epi32(0x0FC0FC00)),
                               _mm256_set1_epi32(0x04000040));
        // Keeping the low half shifts left instead, placing the other two sextets in the bytes
        // that the first product leaves zero.
        const __m256i innerSextets =
            _mm256_mullo_epi16(_mm256_and_si256(spreadBytes, _mm256_set1_epi32(0x003F03F0)),
                               _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(outerSextets, innerSextets);
        // Range index: 0 for A-Z, 1 for a-z, 2-11 for digits, 12 for "+", 13 for "/".
        const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                              _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m256i characters = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        // index is a multiple of 24, so index / 3 * 4 is exact: the second round writes at 32.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + index / 3 * 4), characters);
    }
    return index;
}

// Decodes 32 characters per round into 24 bytes, for whole groups only, and returns the count
// of groups decoded; invalid is set when a character is not in the alphabet.
__attribute__((target("avx2"))) std::size_t decodeWithAVX2(const char* text, std::size_t groups,
                                                           std::uint8_t* out, bool& invalid) {
    // A character is valid when the classes of its low and its high nibble share no bit.
    const __m256i lowNibbleClass =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highNibbleClass =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character to get its sextet, by high nibble ("/" uses entry 1).
    const __m256i shifts =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i packed = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // Gathers failures over all rounds, so the loop has no branch on the content. Output written
    // for invalid text is discarded by decode.
    __m256i failures = _mm256_setzero_si256();
    std::size_t group = 0;
    for (; group + 8 <= groups; group += 8) {
        const __m256i characters =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + group * 4));
        // The shift works on 32-bit lanes and pulls in bits of the neighbouring byte, which the
        // mask removes.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(characters, 4), nibble);
        const __m256i low = _mm256_and_si256(characters, nibble);
        failures =
            _mm256_or_si256(failures, _mm256_and_si256(_mm256_shuffle_epi8(lowNibbleClass, low),
                                                       _mm256_shuffle_epi8(highNibbleClass, high)));
        // "+" and "/" share the high nibble 2 but need different shifts. The comparison yields -1
        // for "/", which moves it to entry 1.
        const __m256i shiftIndex = _mm256_add_epi8(_mm256_cmpeq_epi8(characters, slash), high);
        const __m256i values = _mm256_add_epi8(characters, _mm256_shuffle_epi8(shifts, shiftIndex));
        // Joins neighbouring sextets as first * 64 + second, at most 4095, so valid input cannot
        // saturate the 16-bit sums.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        // Joins two such pairs as first * 4096 + second, giving the 24 bits of a group in each
        // 32-bit lane.
        const __m256i groupBits = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // The byte shuffle stays within each 128-bit half and leaves 12 bytes in each; the
        // permutation closes the gap between them.
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(groupBits, packed), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        std::uint8_t* target = out + group * 3;
        // Stores of 16 and 8 bytes write exactly the 24 of this round, so the last round does not
        // run past the space decode set aside.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target + 16),
                         _mm256_extracti128_si256(bytes, 1));
    }
    invalid = _mm256_testz_si256(failures, failures) == 0;
    return group;
}

#endif

} // namespace

std::size_t encodedLength(std::size_t byteCount) {
    // Rounds up to whole groups: 0 bytes give 0 characters, 1 to 3 give 4, and 4 give 8.
    return (byteCount + 2) / 3 * 4;
}

// bytes must not lie in out, because making room may release the block they are in.
void appendEncoded(std::span<const std::uint8_t> bytes, SecureBytes& out) {
    const std::span<std::uint8_t> target = out.appendSpace(encodedLength(bytes.size()));
    auto* next = target.data();
    // Masking with 63 lets callers pass a shifted value without clearing the higher bits.
    const auto put = [&next](std::uint32_t sextet) {
        *next++ = static_cast<std::uint8_t>(alphabet[sextet & 63]);
    };
    std::size_t index = 0;
#if defined(__x86_64__)
    if (hasAVX2()) {
        index = encodeWithAVX2(bytes, next);
        next += index / 3 * 4;
    }
#endif
    for (; index + 3 <= bytes.size(); index += 3) {
        const std::uint32_t bits = (std::uint32_t{bytes[index]} << 16) |
                                   (std::uint32_t{bytes[index + 1]} << 8) | bytes[index + 2];
        put(bits >> 18);
        put(bits >> 12);
        put(bits >> 6);
        put(bits);
    }
    const std::size_t left = bytes.size() - index;
    // Also the way out for empty input, before anything is written.
    if (left == 0) {
        return;
    }
    // The single byte 0x4D gives 0x4D0000, hence sextets 19 and 16 and the text "TQ==".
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
    // Must come first: with no groups at all, the subtraction for fullGroups would wrap around.
    if (text.empty()) {
        return SecureBytes();
    }
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t fullGroups = text.size() / 4 - 1;
    SecureBytes bytes;
    // Covers the final group's bytes as well, so the append at the end never has to move the
    // buffer.
    bytes.reserve(text.size() / 4 * 3);
    std::uint8_t* out = bytes.appendSpace(fullGroups * 3).data();
    std::uint32_t failures = 0;
    std::size_t group = 0;
#if defined(__x86_64__)
    if (hasAVX2()) {
        bool invalid = false;
        group = decodeWithAVX2(text.data(), fullGroups, out, invalid);
        failures = invalid ? failedGroup : 0;
        out += group * 3;
    }
#endif
    for (; group < fullGroups; ++group) {
        const std::uint32_t bits = groupOf(text.data() + group * 4);
        // Data bits pile up here too, but only failedGroup is tested afterwards.
        failures |= bits;
        out[0] = static_cast<std::uint8_t>(bits >> 16);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits);
        out += 3;
    }
    std::array<std::uint8_t, 3> last{};
    std::size_t lastLength = 0;
    // The final group is decoded only when the others passed. On failure bytes is destroyed, which
    // wipes what was already decoded.
    if ((failures & failedGroup) != 0 ||
        !decodeFinalGroup(text.substr(fullGroups * 4), last.data(), lastLength)) {
        return std::nullopt;
    }
    bytes.append(std::span<const std::uint8_t>(last.data(), lastLength));
    return bytes;
}

} // namespace ondrik::Base64
