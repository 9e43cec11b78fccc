#pragma once

#include <string_view>

namespace ondrik::UnicodeText {

bool isValidUtf8(std::string_view text);

// True when text is not valid UTF-8 or holds a character of the Unicode
// general categories Cc (controls) or Cf (format characters such as
// zero-width joiners and bidirectional overrides).
bool hasControlOrFormatCharacter(std::string_view text);

} // namespace ondrik::UnicodeText
