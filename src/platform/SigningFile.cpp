/*
 * Opens, reads and writes the files of code signing and converts their bytes to and from Base64. A
 * small file goes through open, which checks its type on the descriptor, then through readSmall on
 * that same descriptor, so both steps see one file even if the path changes meanwhile. The Kind
 * passed along supplies the size limit, the error codes and the wording. File failures come back
 * in a Result with errno already put into words, and no state is kept between calls.
 */
#include "platform/SigningFile.h"

#include "platform/PrivateFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr int base64Variant = sodium_base64_VARIANT_ORIGINAL;

// Admits "=" at any position; its placement is left to libsodium. A line feed is refused, so
// callers strip it before decoding.
bool isBase64Character(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '+' || character == '/' ||
           character == '=';
}

} // namespace

Error SigningFile::error(const Kind& kind, CodeSignatureError code, const std::string& path,
                         const std::string& problem) {
    return CodeSignature::error(code, std::string("The ") + kind.description + " " + path + " " +
                                          problem + ".");
}

std::string SigningFile::reasonFor(int code) {
    return std::generic_category().message(code);
}

// With a negative descriptor, errno must still hold the failure of the open that returned it, so
// nothing that may change errno belongs between the two calls. The returned mode keeps the file
// type bits beside the permissions.
Result<mode_t> SigningFile::regularFileMode(int descriptor, const std::string& path,
                                            const Kind& kind) {
    struct stat attributes = {};
    if (descriptor < 0 || ::fstat(descriptor, &attributes) != 0) {
        const int code = errno;
        return fail(error(kind, kind.unreadable, path,
                          "is missing or unreadable (" + reasonFor(code) + ")"));
    }
    if (!S_ISREG(attributes.st_mode)) {
        return fail(error(kind, kind.unreadable, path, "is not a regular file"));
    }
    return attributes.st_mode;
}

// O_NONBLOCK keeps a FIFO planted under the expected name from blocking the open.
Result<SigningFile::Opened> SigningFile::open(const std::string& path, const Kind& kind) {
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const auto mode = regularFileMode(descriptor.get(), path, kind);
    if (!mode) {
        return fail(mode.error());
    }
    return Opened{std::move(descriptor), *mode};
}

// Reads one byte past the limit, so an oversized file shows as one.
Result<SecureBytes> SigningFile::readSmall(int descriptor, const std::string& path,
                                           const Kind& kind) {
    SecureBytes bytes;
    // With a limit of 256 the buffer holds 257 bytes: a 256-byte file fills 256 and then meets its
    // end, while a longer one fills all 257 and is refused below.
    bytes.resize(kind.limit + 1);
    std::size_t filled = 0;
    // One read may return less than was asked for, so it repeats until the buffer is full or the
    // file ends.
    while (filled < bytes.size()) {
        const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Saved first, because building the message may change errno.
            const int code = errno;
            return fail(
                error(kind, kind.unreadable, path, "could not be read (" + reasonFor(code) + ")"));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    if (filled > kind.limit) {
        return fail(error(kind, kind.oversized, path,
                          "is larger than " + std::to_string(kind.limit) + " bytes"));
    }
    bytes.resize(filled);
    return bytes;
}

Result<SecureBytes> SigningFile::openAndReadSmall(const std::string& path, const Kind& kind) {
    const auto file = open(path, kind);
    if (!file) {
        return fail(file.error());
    }
    // file owns the descriptor and has to stay alive until the read is over.
    return readSmall(file->descriptor.get(), path, kind);
}

// The draft is 0600 from its first byte and appears under path only when complete.
Result<void> SigningFile::writeAtomically(const std::string& path,
                                          std::span<const std::uint8_t> bytes, mode_t mode,
                                          Existing existing) {
    const auto written =
        PrivateFile::writeAtomically(path, bytes, mode,
                                     existing == Existing::refuse ? PrivateFile::Existing::refuse
                                                                  : PrivateFile::Existing::replace);
    if (written) {
        return {};
    }
    const auto code = static_cast<int>(written.error().code);
    if (code == EEXIST) {
        return fail(CodeSignature::error(CodeSignatureError::unwritableFile,
                                         path + " already exists and is not replaced."));
    }
    return fail(CodeSignature::error(CodeSignatureError::unwritableFile,
                                     path + " could not be written (" + reasonFor(code) + ")."));
}

// Secret keys pass through here too, so the text lives in wiped memory.
SecureBytes SigningFile::base64Of(std::span<const std::uint8_t> bytes) {
    // The length includes the NUL that sodium_bin2base64 writes: 32 bytes need 45, of which 44 are
    // text. The last resize drops the NUL.
    const std::size_t withTerminator = sodium_base64_ENCODED_LEN(bytes.size(), base64Variant);
    SecureBytes text;
    text.resize(withTerminator);
    sodium_bin2base64(reinterpret_cast<char*>(text.data()), withTerminator, bytes.data(),
                      bytes.size(), base64Variant);
    text.resize(withTerminator - 1);
    return text;
}

// Accepts only text that decodes to exactly out.size() bytes, padding included. libsodium
// reads every byte above 0x7F as "/", so the alphabet is checked before it decodes.
bool SigningFile::decodeBase64Exactly(std::string_view text, std::span<std::uint8_t> out) {
    if (!std::ranges::all_of(text, isBase64Character)) {
        return false;
    }
    std::size_t decodedLength = 0;
    const char* end = nullptr;
    // Given end, libsodium reports where it stopped instead of failing on leftover text, hence the
    // comparison below. Data too long for out fails through status, data too short through
    // decodedLength. On false, out may already be partly overwritten.
    const int status = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                         &decodedLength, &end, base64Variant);
    return status == 0 && end == text.data() + text.size() && decodedLength == out.size();
}

} // namespace ondrik
