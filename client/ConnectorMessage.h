#pragma once

#include <string>

namespace ondrik::ConnectorMessage {

// A failure the connector sent, which it words in English, in the user's language: the whole
// text from the string table, or the connector's fixed words from it with what they carry (a
// key ID kept, GnuPG's own text in libgpg-error's translation), never half of each where a
// translation exists. A text nobody translated is shown as it came.
std::string localized(const std::string& english);

} // namespace ondrik::ConnectorMessage
