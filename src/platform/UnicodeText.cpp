#include "platform/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ondrik::UnicodeText {

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size()) {
        return false;
    }
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 codePoint = 0;
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0) {
            return false;
        }
    }
    return true;
}

bool hasControlOrFormatCharacter(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size()) {
        return true;
    }
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 codePoint = 0;
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0) {
            return true;
        }
        const auto category = u_charType(codePoint);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) {
            return true;
        }
    }
    return false;
}

} // namespace ondrik::UnicodeText
