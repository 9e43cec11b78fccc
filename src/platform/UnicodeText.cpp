/*
 * Classifies, escapes, counts and trims UTF-8 text with ICU's character data. The functions share
 * no state and differ in how they meet ill-formed input: the control check reports it as a hit,
 * escaping shows its bytes, counting gives nullopt and trimming stops at it. Utf8 supplies the
 * well-formedness tests for escaping and counting, while the others rely on ICU's macros, which
 * yield a negative code point for a bad sequence.
 */
#include "platform/UnicodeText.h"

#include "platform/Utf8.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace ondrik::UnicodeText {

namespace {

struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// The Z categories cover spaces such as U+00A0 and the line and paragraph separators. A tab,
// U+0009, is a control character just below the first range, so it is not trimmed.
bool isTrimmedCharacter(UChar32 codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 ||
           (U_GET_GC_MASK(codePoint) & U_GC_Z_MASK) != 0;
}

// Visits each code point while visit returns true; false when it stopped or
// the text is not valid UTF-8.
template <class Visitor> bool walkCodePoints(std::string_view text, Visitor visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // ICU's macros take 32-bit offsets. A longer text does not survive the cast and back, and
    // counts as a failed walk.
    if (static_cast<std::size_t>(length) != text.size()) {
        return false;
    }
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 codePoint = 0;
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0 || !visit(codePoint)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The walk succeeds only if each character is acceptable, so negating it also turns invalid or
// overlong text into true.
bool hasControlOrFormatCharacter(std::string_view text) {
    return !walkCodePoints(text, [](UChar32 codePoint) {
        const auto category = u_charType(codePoint);
        return category != U_CONTROL_CHAR && category != U_FORMAT_CHAR;
    });
}

std::string escapedForDisplay(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    char escape[16];
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t length = Utf8::sequenceLength(text, index);
        const auto byte = static_cast<unsigned char>(text[index]);
        // sequenceLength gives 0 for ASCII as well as for ill-formed input, so both are handled
        // here one byte at a time. The bytes C3 28 become "\xC3(", because the scan resumes right
        // after the bad byte.
        if (byte < 0x80 || length == 0) {
            if (byte >= 0x20 && byte < 0x7F) {
                shown += text[index];
            } else {
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                shown += escape;
            }
            ++index;
            continue;
        }
        UChar32 codePoint = 0;
        std::int32_t offset = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data() + index), offset,
                static_cast<std::int32_t>(length), codePoint);
        const auto category = u_charType(codePoint);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) {
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(codePoint));
            shown += escape;
        } else {
            shown.append(text.substr(index, length));
        }
        index += length;
    }
    return shown;
}

std::optional<std::size_t> graphemeClusterCount(std::string_view text) {
    // ICU's UText would read ill-formed bytes as U+FFFD and count them, so they are turned away
    // first.
    if (!Utf8::isValid(text)) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UText, TextCloser> utf8Text(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    const std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One check covers both calls above, since ICU functions do nothing once status holds a
    // failure.
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    iterator->setText(utf8Text.get(), status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::size_t count = 0;
    // Each call moves to the next boundary after the start, so the boundaries equal the clusters:
    // "e" followed by U+0301 counts 1, and empty text 0.
    while (iterator->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    return count;
}

// An ill-formed sequence ends the trimming, so no byte of it is dropped.
std::string_view trimmedWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size()) {
        return text;
    }
    std::int32_t start = 0;
    while (start < length) {
        // U8_NEXT moves its offset past whatever it reads, so it works on a copy that is taken
        // over only when the character is trimmed.
        std::int32_t next = start;
        UChar32 codePoint = 0;
        U8_NEXT(bytes, next, length, codePoint);
        if (codePoint < 0 || !isTrimmedCharacter(codePoint)) {
            break;
        }
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 codePoint = 0;
        // start bounds the backward read, so the two loops never overlap; text of white space
        // alone ends up empty.
        U8_PREV(bytes, start, previous, codePoint);
        if (codePoint < 0 || !isTrimmedCharacter(codePoint)) {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

} // namespace ondrik::UnicodeText
