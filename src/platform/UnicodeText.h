#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondrik::UnicodeText {

// True when text is not valid UTF-8 or holds a character of the Unicode
// general categories Cc (controls) or Cf (format characters such as
// zero-width joiners and bidirectional overrides).
bool hasControlOrFormatCharacter(std::string_view text);

// text as it may be shown on a terminal: control and format characters become \xHH or
// \u{HHHH}, as does each byte of an ill-formed UTF-8 sequence, so a value cannot move the
// cursor, retitle the window or hide what it says.
std::string escapedForDisplay(std::string_view text);

// User-perceived characters (extended grapheme clusters) in text; nullopt
// when text is not valid UTF-8 or ICU cannot segment it.
std::optional<std::size_t> graphemeClusterCount(std::string_view text);

// text without white space or line breaks at either end: the Unicode general
// category Z, U+000A to U+000D and U+0085.
std::string_view trimmedWhiteSpace(std::string_view text);

} // namespace ondrik::UnicodeText
