/*
 * Signs executables with an Ed25519 team key and checks them against a ClientRequirement, keeping
 * each signature in a small text file beside the program. Signing measures the size and SHA-256 of
 * the open executable, builds a five-line message from them and the names, and appends the
 * signature as the sixth line. Verifying parses the six lines, rebuilds the message, checks the
 * signature, then the names, and last the executable itself. Both directions share signedMessage,
 * so a change to its text invalidates signatures already made.
 */
#include "platform/CodeSignature.h"

#include "platform/AsciiText.h"
#include "platform/SigningFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ondrik {

namespace {

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;
using SignatureBytes = std::array<std::uint8_t, crypto_sign_BYTES>;

constexpr std::size_t digestChunkSize = std::size_t{64} * 1024;
// Two hexadecimal digits for each of the 32 digest bytes, so 64.
constexpr std::size_t digestHexLength = std::size_t{2} * crypto_hash_sha256_BYTES;
constexpr std::size_t maximumIdentifierLength = 255;
constexpr std::size_t teamIdentifierLength = 10;
constexpr mode_t publicFileMode = 0644;
// The largest 64-bit signed value, 9223372036854775807, has 19 digits, so a longer text cannot
// fit.
constexpr std::size_t maximumSizeDigits = 19;
constexpr std::string_view formatVersion = "ondrik-codesign 2";
// Known only so that checkFormat can give a clearer message; files of this format are refused as
// well.
constexpr std::string_view unsizedFormatVersion = "ondrik-codesign 1";
// The order is that of the lines in the file. parseFields picks values by these positions, 1 for
// the identifier up to 5 for the signature, so a change here must be made there and in
// signedMessage too.
constexpr std::array<std::string_view, 6> fieldNames{"format", "identifier", "team",
                                                     "size",   "sha256",     "signature"};

constexpr SigningFile::Kind executableKind{"executable", CodeSignatureError::unreadableExecutable,
                                           CodeSignatureError::unreadableExecutable, 0};
constexpr SigningFile::Kind signatureFileKind{"signature file",
                                              CodeSignatureError::unreadableSignature,
                                              CodeSignatureError::malformedSignature, 4096};

using FieldValues = std::array<std::string_view, fieldNames.size()>;

// Every size a signature may name must be one the executable's stat can report.
static_assert(std::numeric_limits<off_t>::max() >= std::numeric_limits<std::int64_t>::max());

// The contents of a signature file once parseFields has checked the form of each value; whether
// they are true is for the later checks. The digest stays text because signedMessage needs its
// characters and checkDigest compares it as text.
struct SignatureFile {
    std::string identifier;
    std::string teamIdentifier;
    off_t size = 0;
    std::string digestHex;
    SignatureBytes signature{};
};

Error malformed(const std::string& reason) {
    return CodeSignature::error(CodeSignatureError::malformedSignature,
                                "The signature file is malformed: " + reason + ".");
}

// libsodium wants one initialisation before use; later calls are cheap and thread-safe.
Result<void> requireSodium() {
    // A static local is initialised once, even when several threads arrive together, so a failure
    // also stays for the life of the process. sodium_init returns 1 if the library was already
    // initialised, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        return fail(CodeSignature::error(CodeSignatureError::libraryUnavailable,
                                         "libsodium could not be initialised."));
    }
    return {};
}

// Plain ASCII ranges do not depend on the locale. They also leave out line feeds, so an identifier
// can never add a line to the signed message.
bool isIdentifierCharacter(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '.' || character == '-';
}

bool isTeamCharacter(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9');
}

bool isDecimalDigit(char character) {
    return character >= '0' && character <= '9';
}

// Upper-case digits are refused because hexOf writes lower case and checkDigest compares the two
// texts character by character.
bool isLowerHexDigit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
}

bool isDigestHex(std::string_view text) {
    return text.size() == digestHexLength && std::ranges::all_of(text, isLowerHexDigit);
}

// One spelling per number, so the size rebuilt for the signed message is the text that was signed.
std::optional<off_t> parseSize(std::string_view text) {
    // "0" and "120" pass, while "0120", "+5" and "-5" do not.
    if (text.empty() || text.size() > maximumSizeDigits ||
        !std::ranges::all_of(text, isDecimalDigit) || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::int64_t size = 0;
    const char* end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, size);
    // Nineteen digits can still be too large: 9999999999999999999 passes the length check, but
    // from_chars reports it as out of range.
    if (problem != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return static_cast<off_t>(size);
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex also writes a terminating NUL, so 32 bytes need 65 characters; pop_back then
    // drops the NUL and leaves 64.
    std::string hex(2 * bytes.size() + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

// All that is learnt of an executable before a byte of it is read.
Result<off_t> executableSize(int descriptor) {
    struct stat attributes = {};
    if (descriptor < 0 || ::fstat(descriptor, &attributes) != 0) {
        const int code = errno;
        return fail(CodeSignature::error(CodeSignatureError::unreadableExecutable,
                                         "The executable could not be examined (" +
                                             SigningFile::reasonFor(code) + ")."));
    }
    // st_size counts the bytes of the contents only for a regular file, and the reads at fixed
    // offsets need one as well.
    if (!S_ISREG(attributes.st_mode)) {
        return fail(CodeSignature::error(CodeSignatureError::unreadableExecutable,
                                         "The executable is not a regular file."));
    }
    return attributes.st_size;
}

// Reads at an explicit offset, so the descriptor's own file position neither matters nor moves.
// The count may be smaller than the buffer, and 0 means the end of the file. A read interrupted by
// a signal is simply repeated.
Result<std::size_t> readAt(int descriptor, std::span<std::uint8_t> buffer, off_t offset) {
    for (;;) {
        const ssize_t count = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            // errno is saved before the message is built, since the calls that build it may change
            // it.
            const int code = errno;
            return fail(CodeSignature::error(CodeSignatureError::unreadableExecutable,
                                             "The executable could not be read (" +
                                                 SigningFile::reasonFor(code) + ")."));
        }
    }
}

Error changedWhileRead() {
    return CodeSignature::error(CodeSignatureError::sizeMismatch,
                                "The executable changed size while it was read.");
}

// Exactly size bytes and nothing after them, so a file that grows or shrinks
// under the reader never passes for the one that was measured.
Result<Digest> digestOf(int descriptor, off_t size) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> chunk(digestChunkSize);
    off_t offset = 0;
    while (offset < size) {
        // The last piece is cut to what is left: a file of 100000 bytes is asked for 65536 bytes
        // first and then for 34464.
        const auto wanted =
            static_cast<std::size_t>(std::min(size - offset, static_cast<off_t>(chunk.size())));
        const auto count = readAt(descriptor, {chunk.data(), wanted}, offset);
        if (!count) {
            return fail(count.error());
        }
        // The end of the file came before size bytes, so the file has shrunk. Without this return
        // the offset would stop moving and the loop would not end.
        if (*count == 0) {
            return fail(changedWhileRead());
        }
        crypto_hash_sha256_update(&state, chunk.data(), *count);
        // Moves on by what was really read, so after a short read the next one continues at the
        // first byte not yet hashed.
        offset += static_cast<off_t>(*count);
    }
    // Asks for one byte just past the measured size. Any answer but the end of the file means that
    // the file has grown.
    std::array<std::uint8_t, 1> beyond{};
    const auto trailing = readAt(descriptor, beyond, size);
    if (!trailing) {
        return fail(trailing.error());
    }
    if (*trailing != 0) {
        return fail(changedWhileRead());
    }
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

// The first five lines of the file, exactly as written.
std::string signedMessage(std::string_view identifier, std::string_view teamIdentifier, off_t size,
                          std::string_view digestHex) {
    // Signer and verifier must arrive at the same bytes, down to the last line feed. The format
    // line can be a constant because checkFormat has already refused files with any other version.
    std::string message;
    message.append("format: ").append(formatVersion).append("\n");
    message.append("identifier: ").append(identifier).append("\n");
    message.append("team: ").append(teamIdentifier).append("\n");
    message.append("size: ").append(std::to_string(size)).append("\n");
    message.append("sha256: ").append(digestHex).append("\n");
    return message;
}

std::optional<std::vector<std::string_view>> splitLines(std::string_view text) {
    // Requiring the final line feed also refuses an empty text, and it means that find below
    // always succeeds, so end + 1 never wraps around.
    if (!text.ends_with('\n')) {
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The pieces are views without their line feed, valid only as long as the text they point
        // into.
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name) {
    // The first test must come first: it proves that the line is at least as long as the name,
    // without which substr could throw.
    if (!line.starts_with(name) || !line.substr(name.size()).starts_with(": ")) {
        return std::nullopt;
    }
    // Skips the name, the colon and one space: for "size: 42" that is 4 + 2 = 6 characters, which
    // leaves "42". A further space would stay in the value and fail its own check.
    return line.substr(name.size() + 2);
}

// The format comes first, so a file of an older one is told apart from a broken one.
Result<void> checkFormat(std::string_view text) {
    // Without any line feed the whole text counts as the first line; splitLines refuses such a
    // text afterwards. A line that does not start with the format name gives nullopt, which equals
    // neither version.
    const auto version = fieldValue(text.substr(0, text.find('\n')), fieldNames[0]);
    if (version == unsizedFormatVersion) {
        return fail(malformed("it was made by an older ondrik-codesign that did not record the "
                              "executable's size; sign the program again"));
    }
    if (version != formatVersion) {
        return fail(malformed("its format is not \"ondrik-codesign 2\""));
    }
    return {};
}

Result<FieldValues> splitFields(std::string_view text) {
    if (auto format = checkFormat(text); !format) {
        return fail(format.error());
    }
    const auto lines = splitLines(text);
    // The count must match exactly, so nothing can be added after the signature line, not even an
    // empty line.
    if (!lines || lines->size() != fieldNames.size()) {
        return fail(malformed("it must have exactly six lines, each ending in a line feed"));
    }
    FieldValues values;
    for (std::size_t index = 0; index < fieldNames.size(); ++index) {
        const auto value = fieldValue((*lines)[index], fieldNames.at(index));
        if (!value) {
            // index counts from 0, the message from 1, as a person counts lines.
            return fail(malformed("line " + std::to_string(index + 1) + " must start with \"" +
                                  std::string(fieldNames.at(index)) + ": \""));
        }
        values.at(index) = *value;
    }
    return values;
}

// Every value's alphabet leaves out CR, so CR LF endings fail here too.
Result<SignatureFile> parseFields(const FieldValues& values) {
    if (!CodeSignature::isValidIdentifier(values[1])) {
        return fail(malformed("its identifier is not 1 to 255 letters, digits, '.' and '-'"));
    }
    if (!CodeSignature::isValidTeamIdentifier(values[2])) {
        return fail(malformed("its team is not 10 upper-case letters and digits"));
    }
    const auto size = parseSize(values[3]);
    if (!size) {
        return fail(malformed("its size is not a decimal byte count of at most 19 digits without "
                              "sign or leading zeros"));
    }
    if (!isDigestHex(values[4])) {
        return fail(malformed("its sha256 is not 64 lower-case hexadecimal digits"));
    }
    // Copies the views into strings, so the result no longer depends on the text that was read.
    SignatureFile file{std::string(values[1]), std::string(values[2]), *size,
                       std::string(values[4])};
    if (!SigningFile::decodeBase64Exactly(values[5], file.signature)) {
        return fail(malformed("its signature is not the Base64 of 64 bytes"));
    }
    return file;
}

Result<SignatureFile> readSignatureFile(int descriptor, const std::string& name) {
    if (const auto mode = SigningFile::regularFileMode(descriptor, name, signatureFileKind);
        !mode) {
        return fail(mode.error());
    }
    const auto text = SigningFile::readSmall(descriptor, name, signatureFileKind);
    if (!text) {
        return fail(text.error());
    }
    // values holds views into text, so text must stay alive until parseFields has copied what it
    // needs.
    const auto values = splitFields(text->view());
    if (!values) {
        return fail(values.error());
    }
    return parseFields(*values);
}

// Checks the rebuilt message with the key from the requirement. The file names a team, but that
// name does not choose the key; checkClaims compares it afterwards.
Result<void> checkSignature(const SignatureFile& file, const ClientRequirement& requirement) {
    const std::string message =
        signedMessage(file.identifier, file.teamIdentifier, file.size, file.digestHex);
    // libsodium returns 0 for a valid signature and -1 otherwise.
    if (crypto_sign_verify_detached(file.signature.data(),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), requirement.teamPublicKey.data()) != 0) {
        return fail(CodeSignature::error(CodeSignatureError::badSignature,
                                         "The signature was not made with the key of team " +
                                             requirement.teamIdentifier + "."));
    }
    return {};
}

Result<void> checkClaims(const SignatureFile& file, const ClientRequirement& requirement) {
    // The second comparison is with an optional. When the build names no command-line client it is
    // unset and equals no identifier, so only the main one passes.
    if (file.identifier != requirement.identifier &&
        file.identifier != requirement.commandLineClientIdentifier) {
        return fail(CodeSignature::error(CodeSignatureError::identifierMismatch,
                                         "The executable is signed as \"" + file.identifier +
                                             "\", not \"" + requirement.identifier + "\"."));
    }
    // The key has already matched, yet the team in the signed message must still be the one
    // required, so a key used for two teams does not mix them up.
    if (file.teamIdentifier != requirement.teamIdentifier) {
        return fail(CodeSignature::error(CodeSignatureError::teamMismatch,
                                         "The executable is signed for team " +
                                             file.teamIdentifier + ", not " +
                                             requirement.teamIdentifier + "."));
    }
    return {};
}

Result<void> checkSize(int executableDescriptor, const SignatureFile& file) {
    const auto size = executableSize(executableDescriptor);
    if (!size) {
        return fail(size.error());
    }
    if (*size != file.size) {
        return fail(CodeSignature::error(CodeSignatureError::sizeMismatch,
                                         "The executable was changed after it was signed: it is " +
                                             std::to_string(*size) + " bytes, not the " +
                                             std::to_string(file.size) + " bytes signed."));
    }
    return {};
}

Result<void> checkDigest(int executableDescriptor, const SignatureFile& file) {
    // Hashes the signed size, not a newly measured one. If the file changes length after
    // checkSize, digestOf finds too few or too many bytes and fails with sizeMismatch instead of
    // digestMismatch.
    const auto digest = digestOf(executableDescriptor, file.size);
    if (!digest) {
        return fail(digest.error());
    }
    if (hexOf(*digest) != file.digestHex) {
        return fail(CodeSignature::error(CodeSignatureError::digestMismatch,
                                         "The executable was changed after it was signed."));
    }
    return {};
}

// Only an executable of the signed size is read at all.
Result<void> checkExecutable(int executableDescriptor, const SignatureFile& file) {
    if (auto sized = checkSize(executableDescriptor, file); !sized) {
        return sized;
    }
    return checkDigest(executableDescriptor, file);
}

// Serves both directions: the names given for signing, and those of the requirement before
// verifying, so a ClientRequirement that was never filled in is refused before the signature file
// is read.
Result<void> checkNames(std::string_view identifier, std::string_view teamIdentifier) {
    if (!CodeSignature::isValidIdentifier(identifier)) {
        return fail(CodeSignature::error(
            CodeSignatureError::invalidIdentifier,
            "A signing identifier is 1 to 255 ASCII letters, digits, '.' and '-', not \"" +
                std::string(identifier) + "\"."));
    }
    if (!CodeSignature::isValidTeamIdentifier(teamIdentifier)) {
        return fail(CodeSignature::error(
            CodeSignatureError::invalidTeamIdentifier,
            "A team identifier is 10 upper-case ASCII letters and digits, not \"" +
                std::string(teamIdentifier) + "\"."));
    }
    return {};
}

// Runs before the executable is opened, so bad names or an unusable key end the signing without
// touching a file.
Result<void> checkSigningInput(std::string_view identifier, std::string_view teamIdentifier,
                               std::span<const std::uint8_t> secretKey) {
    if (auto ready = requireSodium(); !ready) {
        return ready;
    }
    if (auto named = checkNames(identifier, teamIdentifier); !named) {
        return named;
    }
    return TeamKeyPair::checkSecretKey(secretKey);
}

// The size is taken from the descriptor that is hashed, so the two describe the same file.
Result<std::string> measuredMessage(int executableDescriptor, std::string_view identifier,
                                    std::string_view teamIdentifier) {
    const auto size = executableSize(executableDescriptor);
    if (!size) {
        return fail(size.error());
    }
    const auto digest = digestOf(executableDescriptor, *size);
    if (!digest) {
        return fail(digest.error());
    }
    return signedMessage(identifier, teamIdentifier, *size, hexOf(*digest));
}

std::string signatureText(std::string message, std::span<const std::uint8_t> secretKey) {
    SignatureBytes signature{};
    // The signature covers the five lines including their last line feed. The length pointer may
    // be null because a detached signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey.data());
    // Appends to the message that was just signed, so the first five lines of the file are the
    // signed bytes themselves.
    return message.append("signature: ")
        .append(SigningFile::base64Of(signature).view())
        .append("\n");
}

} // namespace

namespace CodeSignature {

Error error(CodeSignatureError code, std::string message) {
    return Error{errorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

bool isValidIdentifier(std::string_view identifier) {
    // The upper limit is counted in bytes, which equals characters here because only ASCII passes.
    return !identifier.empty() && identifier.size() <= maximumIdentifierLength &&
           std::ranges::all_of(identifier, isIdentifierCharacter);
}

bool isValidTeamIdentifier(std::string_view teamIdentifier) {
    return teamIdentifier.size() == teamIdentifierLength &&
           std::ranges::all_of(teamIdentifier, isTeamCharacter);
}

// Writes the signature next to the executable, under its path plus signatureSuffix, and leaves the
// executable unchanged. verifyExecutableAt builds the same path to find it again.
Result<void> signExecutable(const std::string& executablePath, std::string_view identifier,
                            std::string_view teamIdentifier,
                            std::span<const std::uint8_t> secretKey) {
    if (auto checked = checkSigningInput(identifier, teamIdentifier, secretKey); !checked) {
        return checked;
    }
    const auto executable = SigningFile::open(executablePath, executableKind);
    if (!executable) {
        return fail(executable.error());
    }
    auto message = measuredMessage(executable->descriptor.get(), identifier, teamIdentifier);
    if (!message) {
        return fail(message.error());
    }
    const std::string text = signatureText(std::move(*message), secretKey);
    // Replacing an existing file lets a program be signed again after a rebuild. The mode lets
    // other users read the signature, which a verifier running under another account needs.
    return SigningFile::writeAtomically(executablePath + signatureSuffix, AsciiText::bytesOf(text),
                                        publicFileMode, SigningFile::Existing::replace);
}

// Works on descriptors the caller has opened and opens no path itself, so the executable checked
// is the one behind the descriptor, whatever its path names by now. The first failing step decides
// the error, and hashing the executable, the costliest step, comes last.
Result<void> verifyExecutable(int executableDescriptor, int signatureDescriptor,
                              const std::string& signatureName,
                              const ClientRequirement& requirement) {
    if (auto ready = requireSodium(); !ready) {
        return ready;
    }
    if (auto named = checkNames(requirement.identifier, requirement.teamIdentifier); !named) {
        return named;
    }
    const auto file = readSignatureFile(signatureDescriptor, signatureName);
    if (!file) {
        return fail(file.error());
    }
    // The claims are trusted only once the team key vouches for them.
    if (auto signature = checkSignature(*file, requirement); !signature) {
        return signature;
    }
    if (auto claims = checkClaims(*file, requirement); !claims) {
        return claims;
    }
    return checkExecutable(executableDescriptor, *file);
}

Result<void> verifyExecutableAt(const std::string& executablePath,
                                const ClientRequirement& requirement) {
    const auto executable = SigningFile::open(executablePath, executableKind);
    if (!executable) {
        return fail(executable.error());
    }
    const std::string signaturePath = executablePath + signatureSuffix;
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal under this
    // name from becoming the controlling one.
    const FileDescriptor signature(
        ::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    return verifyExecutable(executable->descriptor.get(), signature.get(), signaturePath,
                            requirement);
}

} // namespace CodeSignature
} // namespace ondrik
