#pragma once

#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ondrik {

// How the files of code signing (executables, their signatures, a team's keys) are read and
// written: only regular files, never more than such a file may hold, never half-written.
class SigningFile {
public:
    SigningFile() = delete;

    // What a file is called in messages, which failure its problems are, and how
    // large it may be.
    struct Kind {
        const char* description;
        CodeSignatureError unreadable;
        CodeSignatureError oversized;
        std::size_t limit;
    };

    struct Opened {
        FileDescriptor descriptor;
        mode_t mode = 0;
    };

    enum class Existing { replace, refuse };

    static Error error(const Kind& kind, CodeSignatureError code, const std::string& path,
                       const std::string& problem);
    // The system's words for an errno value.
    static std::string reasonFor(int code);

    static Result<mode_t> regularFileMode(int descriptor, const std::string& path,
                                          const Kind& kind);
    static Result<Opened> open(const std::string& path, const Kind& kind);
    static Result<SecureBytes> readSmall(int descriptor, const std::string& path, const Kind& kind);
    static Result<SecureBytes> openAndReadSmall(const std::string& path, const Kind& kind);
    static Result<void> writeAtomically(const std::string& path,
                                        std::span<const std::uint8_t> bytes, mode_t mode,
                                        Existing existing);

    // The Base64 every signing file and build setting holds.
    static SecureBytes base64Of(std::span<const std::uint8_t> bytes);
    static bool decodeBase64Exactly(std::string_view text, std::span<std::uint8_t> out);
};

} // namespace ondrik
