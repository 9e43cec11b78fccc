#pragma once

#include "platform/Result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrik {

// The key file Flatpak writes to /.flatpak-info in every sandbox it starts. The app cannot
// change it, so its [Application] name is the sandbox's identity, as the desktop portals read it.
namespace FlatpakInfo {

inline constexpr const char* errorDomain = "FlatpakInfo";
// Relative to the sandbox's root.
inline constexpr const char* fileName = ".flatpak-info";
inline constexpr std::size_t maximumSize = 65536;

// Whether this process runs inside a Flatpak sandbox.
bool insideFlatpak();

// Flatpak's own rule: up to 255 characters, at least three dot-separated elements of
// [A-Za-z0-9_-], none empty or starting with a digit.
bool isValidApplicationID(std::string_view identifier);

// The one name key of the [Application] group. A file without it, with more than one, or
// with a line a key file cannot hold is malformed.
Result<std::string> applicationName(std::string_view text);

} // namespace FlatpakInfo
} // namespace ondrik
