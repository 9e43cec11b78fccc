#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace ondrik::PrivateFile {

enum class Existing { replace, refuse };

inline constexpr const char* errorDomain = "POSIX";

// Writes bytes to path so that no reader ever sees a partial file or a moment
// of wider access: a draft beside it is created 0600 from its first byte,
// filled, synced, given mode and renamed into place. Failures are POSIX
// errors (code errno); the draft never stays behind.
Result<void> writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                             mode_t mode = 0600, Existing existing = Existing::replace);

} // namespace ondrik::PrivateFile
