/*
 * Signs an executable by writing a six-line text file beside it, and checks an executable against
 * such a file and a required identity. Signing measures size and SHA-256 from one descriptor,
 * builds a five-line message and signs it with Ed25519. Verifying parses the file strictly,
 * rebuilds the same message from the parsed values, then checks signature, claimed names, size and
 * digest in that order, stopping at the first failure. Both directions share signedMessage, so its
 * bytes must stay identical for both. The rest reads and writes the Base64 key files and builds
 * the requirement from the bundle's settings.
 */
#include "platform/CodeSignature.h"

#include "platform/FileDescriptor.h"
#include "platform/FlatpakInfo.h"
#include "platform/PrivateFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ondrik {

namespace {

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;
using SignatureBytes = std::array<std::uint8_t, crypto_sign_BYTES>;

constexpr std::size_t digestChunkSize = std::size_t{64} * 1024;
constexpr std::size_t digestHexLength = std::size_t{2} * crypto_hash_sha256_BYTES;
constexpr std::size_t maximumIdentifierLength = 255;
constexpr std::size_t teamIdentifierLength = 10;
constexpr mode_t publicFileMode = 0644;
constexpr mode_t secretFileMode = 0600;
constexpr mode_t groupAndOtherPermissions = 0077;
// The largest 64-bit signed value, 9223372036854775807, has 19 digits; parseSize still has to
// catch 19-digit numbers above it.
constexpr std::size_t maximumSizeDigits = 19;
// This text is part of the signed message, so changing it makes existing signature files fail
// checkFormat.
constexpr std::string_view formatVersion = "ondrik-codesign 2";
// Recognised only so that checkFormat can give a more helpful message; files of this format are
// refused too.
constexpr std::string_view unsizedFormatVersion = "ondrik-codesign 1";
// In the order of the lines in the file. parseFields picks values by index and signedMessage
// writes the same names itself, so a change here has to be made in both.
constexpr std::array<std::string_view, 6> fieldNames{"format", "identifier", "team",
                                                     "size",   "sha256",     "signature"};
constexpr int base64Variant = sodium_base64_VARIANT_ORIGINAL;

// What a file is called in messages, which failure its problems are, and how
// large it may be.
struct FileKind {
    const char* description;
    CodeSignatureError unreadable;
    CodeSignatureError oversized;
    std::size_t limit;
};

// The limit of 0 goes unused, because executables are read by digestOf and not by readSmallFile.
constexpr FileKind executableKind{"executable", CodeSignatureError::unreadableExecutable,
                                  CodeSignatureError::unreadableExecutable, 0};
// A valid file stays far below the limit: with an identifier of 255 characters and a size of 19
// digits its six lines come to 510 bytes.
constexpr FileKind signatureFileKind{"signature file", CodeSignatureError::unreadableSignature,
                                     CodeSignatureError::malformedSignature, 4096};
// A key of 64 bytes is 88 Base64 characters and a line feed, 89 bytes in all, so a file over the
// limit cannot be a key and counts as invalidKey.
constexpr FileKind secretKeyFileKind{"secret key file", CodeSignatureError::unreadableKeyFile,
                                     CodeSignatureError::invalidKey, 256};
constexpr FileKind publicKeyFileKind{"public key file", CodeSignatureError::unreadableKeyFile,
                                     CodeSignatureError::invalidKey, 256};

using FieldValues = std::array<std::string_view, fieldNames.size()>;

// Every size a signature may name must be one the executable's stat can report.
static_assert(std::numeric_limits<off_t>::max() >= std::numeric_limits<std::int64_t>::max());

// The values of a well-formed signature file, copied out of the read buffer. They are only claims
// until checkSignature has accepted them.
struct SignatureFile {
    std::string identifier;
    std::string teamIdentifier;
    off_t size = 0;
    std::string digestHex;
    SignatureBytes signature{};
};

// The mode comes from fstat on this same descriptor, so a decision based on it concerns the very
// file that is read afterwards.
struct OpenedFile {
    FileDescriptor descriptor;
    mode_t mode = 0;
};

// Signatures are replaced when a program is signed again; key files refuse, so writing a new key
// cannot destroy an old one.
enum class ExistingFile { replace, refuse };

Error signatureError(CodeSignatureError code, std::string message) {
    return Error{CodeSignature::errorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

// The code is passed separately from the kind because one kind can fail in several ways; a secret
// key file, for example, may also be insecureKeyFile. The problem continues the sentence, as in
// "The executable P is not a regular file."
Error fileError(const FileKind& kind, CodeSignatureError code, const std::string& path,
                const std::string& problem) {
    return signatureError(code, std::string("The ") + kind.description + " " + path + " " +
                                    problem + ".");
}

std::string reasonFor(int code) {
    return std::generic_category().message(code);
}

Error malformed(const std::string& reason) {
    return signatureError(CodeSignatureError::malformedSignature,
                          "The signature file is malformed: " + reason + ".");
}

// libsodium wants one initialisation before use; later calls are cheap and thread-safe.
Result<void> requireSodium() {
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The
    // static keeps the first outcome, so a failure lasts for the life of the process.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        return fail(signatureError(CodeSignatureError::libraryUnavailable,
                                   "libsodium could not be initialised."));
    }
    return {};
}

// Has no space, quote or line feed, so an identifier cannot add a line to the signed message.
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

bool isLowerHexDigit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
}

bool isBase64Character(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '+' || character == '/' ||
           character == '=';
}

// Upper-case digits are refused because hexOf yields lower case and checkDigest compares the two
// texts directly.
bool isDigestHex(std::string_view text) {
    return text.size() == digestHexLength && std::ranges::all_of(text, isLowerHexDigit);
}

// One spelling per number, so the size rebuilt for the signed message is the text that was signed.
std::optional<off_t> parseSize(std::string_view text) {
    // "0" passes; "007", "-5" and an empty text do not. A sign is caught by the digit test.
    if (text.empty() || text.size() > maximumSizeDigits ||
        !std::ranges::all_of(text, isDecimalDigit) || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::int64_t size = 0;
    const char* end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, size);
    // Reached by numbers such as 9999999999999999999, which has 19 digits but does not fit 64
    // bits.
    if (problem != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return static_cast<off_t>(size);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex also writes a terminating NUL: 32 bytes need 65 characters, and dropping the
    // last leaves 64.
    std::string hex(2 * bytes.size() + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

// Secret keys pass through here too, so the text lives in wiped memory.
SecureBytes base64Of(std::span<const std::uint8_t> bytes) {
    // The length includes the terminating NUL, so 64 bytes give 89 here and 88 after the final
    // resize.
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
bool decodeBase64Exactly(std::string_view text, std::span<std::uint8_t> out) {
    if (!std::ranges::all_of(text, isBase64Character)) {
        return false;
    }
    std::size_t decodedLength = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium does not treat trailing characters as an error, so the
    // return below compares it with the end of the text. The length check is needed as well, since
    // a shorter text can decode without error.
    const int status = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                         &decodedLength, &end, base64Variant);
    return status == 0 && end == text.data() + text.size() && decodedLength == out.size();
}

// Removes one line feed at most. A second one stays in the text and is then refused by the Base64
// alphabet.
std::string_view withoutFinalLineFeed(std::string_view text) {
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

// Signing hashes the stored public half into every signature, so a secret key
// whose public half does not match its seed would only make unverifiable files.
bool isConsistentSecretKey(std::span<const std::uint8_t> secretKey) {
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        return false;
    }
    // libsodium's Ed25519 secret key is the 32-byte seed followed by the 32-byte public key.
    // Deriving the pair again from the seed and comparing all 64 bytes exposes a public half that
    // does not belong.
    SecureBytes seed;
    seed.resize(crypto_sign_SEEDBYTES);
    crypto_sign_ed25519_sk_to_seed(seed.data(), secretKey.data());
    SecureBytes derivedSecretKey;
    derivedSecretKey.resize(crypto_sign_SECRETKEYBYTES);
    TeamPublicKey derivedPublicKey{};
    crypto_sign_seed_keypair(derivedPublicKey.data(), derivedSecretKey.data(), seed.data());
    return sodium_memcmp(derivedSecretKey.data(), secretKey.data(), secretKey.size()) == 0;
}

Result<mode_t> regularFileMode(int descriptor, const std::string& path, const FileKind& kind) {
    struct stat attributes = {};
    // A negative descriptor skips fstat, so after a failed open in openRegularFile the errno
    // reported is that of the open.
    if (descriptor < 0 || ::fstat(descriptor, &attributes) != 0) {
        const int code = errno;
        return fail(fileError(kind, kind.unreadable, path,
                              "is missing or unreadable (" + reasonFor(code) + ")"));
    }
    // Opening a directory or a device for reading can succeed, so the type is checked separately.
    if (!S_ISREG(attributes.st_mode)) {
        return fail(fileError(kind, kind.unreadable, path, "is not a regular file"));
    }
    return attributes.st_mode;
}

// O_NONBLOCK keeps a FIFO planted under the expected name from blocking the open.
Result<OpenedFile> openRegularFile(const std::string& path, const FileKind& kind) {
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const auto mode = regularFileMode(descriptor.get(), path, kind);
    if (!mode) {
        return fail(mode.error());
    }
    return OpenedFile{std::move(descriptor), *mode};
}

// Reads one byte past the limit, so an oversized file shows as one.
Result<SecureBytes> readSmallFile(int descriptor, const std::string& path, const FileKind& kind) {
    SecureBytes bytes;
    bytes.resize(kind.limit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int code = errno;
            return fail(fileError(kind, kind.unreadable, path,
                                  "could not be read (" + reasonFor(code) + ")"));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    // With a limit of 4096 the buffer holds 4097 bytes; filling the last one proves the file too
    // large, whatever follows.
    if (filled > kind.limit) {
        return fail(fileError(kind, kind.oversized, path,
                              "is larger than " + std::to_string(kind.limit) + " bytes"));
    }
    bytes.resize(filled);
    return bytes;
}

// For files whose permissions do not matter; readSecretKeyFile needs a check between the two steps
// and so calls them itself.
Result<SecureBytes> openAndReadSmallFile(const std::string& path, const FileKind& kind) {
    const auto file = openRegularFile(path, kind);
    if (!file) {
        return fail(file.error());
    }
    return readSmallFile(file->descriptor.get(), path, kind);
}

// All that is learnt of an executable before a byte of it is read.
Result<off_t> executableSize(int descriptor) {
    struct stat attributes = {};
    if (descriptor < 0 || ::fstat(descriptor, &attributes) != 0) {
        const int code = errno;
        return fail(
            signatureError(CodeSignatureError::unreadableExecutable,
                           "The executable could not be examined (" + reasonFor(code) + ")."));
    }
    if (!S_ISREG(attributes.st_mode)) {
        return fail(signatureError(CodeSignatureError::unreadableExecutable,
                                   "The executable is not a regular file."));
    }
    return attributes.st_size;
}

// Reads at an explicit offset, so the position of the caller's descriptor neither matters nor
// moves. The count may be smaller than the buffer, and 0 means the end of the file.
Result<std::size_t> readAt(int descriptor, std::span<std::uint8_t> buffer, off_t offset) {
    for (;;) {
        const ssize_t count = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            const int code = errno;
            return fail(
                signatureError(CodeSignatureError::unreadableExecutable,
                               "The executable could not be read (" + reasonFor(code) + ")."));
        }
    }
}

Error changedWhileRead() {
    return signatureError(CodeSignatureError::sizeMismatch,
                          "The executable changed size while it was read.");
}

// Exactly size bytes and nothing after them, so a file that grows or shrinks
// under the reader never passes for the one that was measured.
Result<Digest> digestOf(int descriptor, off_t size) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> chunk(digestChunkSize);
    off_t offset = 0;
    // A file of 150000 bytes is read in pieces of 65536, 65536 and 18928. A short read only makes
    // more rounds, because the offset advances by what was returned. A size of 0 skips the loop
    // and yields the digest of no data.
    while (offset < size) {
        const auto wanted =
            static_cast<std::size_t>(std::min(size - offset, static_cast<off_t>(chunk.size())));
        const auto count = readAt(descriptor, {chunk.data(), wanted}, offset);
        if (!count) {
            return fail(count.error());
        }
        // The end came before the expected size; without this return the loop would not finish.
        if (*count == 0) {
            return fail(changedWhileRead());
        }
        crypto_hash_sha256_update(&state, chunk.data(), *count);
        offset += static_cast<off_t>(*count);
    }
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
    // Each line has the form that fieldValue takes apart, and the closing line feed of the fifth
    // is signed too. The caller's values must already be checked, as nothing is escaped.
    std::string message;
    message.append("format: ").append(formatVersion).append("\n");
    message.append("identifier: ").append(identifier).append("\n");
    message.append("team: ").append(teamIdentifier).append("\n");
    message.append("size: ").append(std::to_string(size)).append("\n");
    message.append("sha256: ").append(digestHex).append("\n");
    return message;
}

// The views point into text, so its buffer has to stay alive. A text without a final line feed is
// refused, which also covers an empty one and guarantees that find succeeds in every round. An
// empty line is kept as an empty view and so counts towards the total.
std::optional<std::vector<std::string_view>> splitLines(std::string_view text) {
    if (!text.ends_with('\n')) {
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Needs the name, a colon and a space; further spaces become part of the value. For the name
// "size", "size: 12" gives "12", while "sizes: 12" and "size:12" give nothing.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name) {
    if (!line.starts_with(name) || !line.substr(name.size()).starts_with(": ")) {
        return std::nullopt;
    }
    return line.substr(name.size() + 2);
}

// The format comes first, so a file of an older one is told apart from a broken one.
Result<void> checkFormat(std::string_view text) {
    const auto version = fieldValue(text.substr(0, text.find('\n')), fieldNames[0]);
    // Where the first line has no format field, version is empty: it equals neither text and ends
    // in the second message.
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
    if (!lines || lines->size() != fieldNames.size()) {
        return fail(malformed("it must have exactly six lines, each ending in a line feed"));
    }
    FieldValues values;
    // The fields must come in the order of fieldNames, so a swapped or repeated line fails at its
    // position.
    for (std::size_t index = 0; index < fieldNames.size(); ++index) {
        const auto value = fieldValue((*lines)[index], fieldNames.at(index));
        if (!value) {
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
    SignatureFile file{std::string(values[1]), std::string(values[2]), *size,
                       std::string(values[4])};
    if (!decodeBase64Exactly(values[5], file.signature)) {
        return fail(malformed("its signature is not the Base64 of 64 bytes"));
    }
    return file;
}

// Reads from the descriptor's current position, which must therefore be the start of the file. The
// name serves only for messages.
Result<SignatureFile> readSignatureFile(int descriptor, const std::string& name) {
    if (const auto mode = regularFileMode(descriptor, name, signatureFileKind); !mode) {
        return fail(mode.error());
    }
    // Holds the bytes that the views in values point into; it must live until parseFields has
    // copied them.
    const auto text = readSmallFile(descriptor, name, signatureFileKind);
    if (!text) {
        return fail(text.error());
    }
    const auto values = splitFields(text->view());
    if (!values) {
        return fail(values.error());
    }
    return parseFields(*values);
}

// Verifies a message rebuilt from the parsed values instead of the file's own bytes. This works
// because the parser admits one spelling for each value. The error names the required team, not
// the one claimed, which is unproven at this point.
Result<void> checkSignature(const SignatureFile& file, const ClientRequirement& requirement) {
    const std::string message =
        signedMessage(file.identifier, file.teamIdentifier, file.size, file.digestHex);
    if (crypto_sign_verify_detached(file.signature.data(),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), requirement.teamPublicKey.data()) != 0) {
        return fail(signatureError(CodeSignatureError::badSignature,
                                   "The signature was not made with the key of team " +
                                       requirement.teamIdentifier + "."));
    }
    return {};
}

Result<void> checkClaims(const SignatureFile& file, const ClientRequirement& requirement) {
    // Without a command-line identifier in the requirement the second comparison is true for each
    // text, leaving the first to decide.
    if (file.identifier != requirement.identifier &&
        file.identifier != requirement.commandLineClientIdentifier) {
        return fail(signatureError(CodeSignatureError::identifierMismatch,
                                   "The executable is signed as \"" + file.identifier +
                                       "\", not \"" + requirement.identifier + "\"."));
    }
    if (file.teamIdentifier != requirement.teamIdentifier) {
        return fail(signatureError(CodeSignatureError::teamMismatch,
                                   "The executable is signed for team " + file.teamIdentifier +
                                       ", not " + requirement.teamIdentifier + "."));
    }
    return {};
}

Result<void> checkSize(int executableDescriptor, const SignatureFile& file) {
    const auto size = executableSize(executableDescriptor);
    if (!size) {
        return fail(size.error());
    }
    if (*size != file.size) {
        return fail(signatureError(CodeSignatureError::sizeMismatch,
                                   "The executable was changed after it was signed: it is " +
                                       std::to_string(*size) + " bytes, not the " +
                                       std::to_string(file.size) + " bytes signed."));
    }
    return {};
}

// checkSize has matched the file with file.size, and digestOf fails if the length changes after
// that.
Result<void> checkDigest(int executableDescriptor, const SignatureFile& file) {
    const auto digest = digestOf(executableDescriptor, file.size);
    if (!digest) {
        return fail(digest.error());
    }
    if (hexOf(*digest) != file.digestHex) {
        return fail(signatureError(CodeSignatureError::digestMismatch,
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

// Used on the names to be signed and on those of a requirement, so a badly filled requirement
// fails before a file is read.
Result<void> checkNames(std::string_view identifier, std::string_view teamIdentifier) {
    if (!CodeSignature::isValidIdentifier(identifier)) {
        return fail(signatureError(
            CodeSignatureError::invalidIdentifier,
            "A signing identifier is 1 to 255 ASCII letters, digits, '.' and '-', not \"" +
                std::string(identifier) + "\"."));
    }
    if (!CodeSignature::isValidTeamIdentifier(teamIdentifier)) {
        return fail(
            signatureError(CodeSignatureError::invalidTeamIdentifier,
                           "A team identifier is 10 upper-case ASCII letters and digits, not \"" +
                               std::string(teamIdentifier) + "\"."));
    }
    return {};
}

Result<void> checkSecretKey(std::span<const std::uint8_t> secretKey) {
    if (!isConsistentSecretKey(secretKey)) {
        return fail(signatureError(CodeSignatureError::invalidKey,
                                   "The secret key is not a valid team secret key."));
    }
    return {};
}

Result<void> checkSigningInput(std::string_view identifier, std::string_view teamIdentifier,
                               std::span<const std::uint8_t> secretKey) {
    // libsodium is initialised first because the check of the secret key already computes with it.
    if (auto ready = requireSodium(); !ready) {
        return ready;
    }
    if (auto named = checkNames(identifier, teamIdentifier); !named) {
        return named;
    }
    return checkSecretKey(secretKey);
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

// The message has to be signed before the sixth line is appended, so the signature covers the
// first five lines only. crypto_sign_detached is not told the key's length and reads 64 bytes;
// checkSigningInput has ensured them.
std::string signatureText(std::string message, std::span<const std::uint8_t> secretKey) {
    SignatureBytes signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey.data());
    // The temporary Base64 buffer lives until the end of the statement, long enough for append to
    // copy from its view.
    return message.append("signature: ").append(base64Of(signature).view()).append("\n");
}

// The draft is 0600 from its first byte and appears under path only when complete.
Result<void> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                 mode_t mode, ExistingFile existing) {
    const auto written = PrivateFile::writeAtomically(path, bytes, mode,
                                                      existing == ExistingFile::refuse
                                                          ? PrivateFile::Existing::refuse
                                                          : PrivateFile::Existing::replace);
    if (written) {
        return {};
    }
    // Treats the code as an errno value. EEXIST has its own message, as that is what a refusal to
    // replace gives.
    const auto code = static_cast<int>(written.error().code);
    if (code == EEXIST) {
        return fail(signatureError(CodeSignatureError::unwritableFile,
                                   path + " already exists and is not replaced."));
    }
    return fail(signatureError(CodeSignatureError::unwritableFile,
                               path + " could not be written (" + reasonFor(code) + ")."));
}

Result<void> writeKeyFile(const std::string& path, std::span<const std::uint8_t> key, mode_t mode) {
    // Secret keys come this way, so the text is kept in SecureBytes and not in a std::string. The
    // line feed added is the one the readers strip.
    SecureBytes text = base64Of(key);
    text.push_back('\n');
    return writeFileAtomically(path, text.span(), mode, ExistingFile::refuse);
}

// One permission bit for group or others is enough to refuse: 0640 leaves 040 under the mask and
// is reported as "0640", while 0600 and 0400 leave 0.
Result<void> checkPrivateToOwner(const OpenedFile& file, const std::string& path) {
    if ((file.mode & groupAndOtherPermissions) == 0) {
        return {};
    }
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned int>(file.mode & 07777));
    return fail(fileError(secretKeyFileKind, CodeSignatureError::insecureKeyFile, path,
                          "may be accessed by others (mode " + std::string(mode.data()) +
                              "); make it private to its owner with chmod 600"));
}

// The settings that widen or narrow whom the team's signature admits.
Result<ClientRequirement> withClientPolicy(const BundleInfo& bundle,
                                           ClientRequirement requirement) {
    // The command-line client is optional, but a name that is present and invalid fails the whole
    // requirement instead of being dropped.
    requirement.commandLineClientIdentifier =
        bundle.string(ClientRequirement::commandLineClientIdentifierKey);
    if (requirement.commandLineClientIdentifier &&
        !CodeSignature::isValidIdentifier(*requirement.commandLineClientIdentifier)) {
        return fail(signatureError(CodeSignatureError::invalidIdentifier,
                                   "The build names no valid command-line client identifier."));
    }
    requirement.flatpakApplicationID =
        bundle.string(ClientRequirement::flatpakApplicationIDKey).value_or("");
    if (!requirement.flatpakApplicationID.empty() &&
        !FlatpakInfo::isValidApplicationID(requirement.flatpakApplicationID)) {
        return fail(signatureError(CodeSignatureError::invalidIdentifier,
                                   "The build names no valid Flatpak application ID."));
    }
    // Only the text "1" switches this on. A number 1 or a boolean true is no string value, so it
    // counts as absent and leaves it off.
    requirement.admitTracedClients =
        bundle.string(ClientRequirement::admitTracedClientsKey) == std::string("1");
    return requirement;
}

} // namespace

// Decodes strictly, so a text for more or fewer than 32 bytes is refused: the right one has 44
// characters, the last of them '='.
Result<TeamPublicKey> ClientRequirement::publicKeyFromBase64(std::string_view text) {
    TeamPublicKey key{};
    if (!decodeBase64Exactly(text, key)) {
        return fail(signatureError(CodeSignatureError::invalidKey,
                                   "A team public key is the Base64 of 32 bytes."));
    }
    return key;
}

// All three settings must be present and well formed, or no requirement results; a setting that is
// not text counts as missing. The first problem found is the one reported, in the order
// identifier, team, key.
Result<ClientRequirement> ClientRequirement::fromBundle(const BundleInfo& bundle) {
    const std::optional<std::string> identifier = bundle.string(identifierKey);
    const std::optional<std::string> team = bundle.string(teamIdentifierKey);
    const std::optional<std::string> key = bundle.string(teamPublicKeyKey);
    if (!identifier || !CodeSignature::isValidIdentifier(*identifier)) {
        return fail(signatureError(CodeSignatureError::invalidIdentifier,
                                   "The build names no valid client signing identifier."));
    }
    if (!team || !CodeSignature::isValidTeamIdentifier(*team)) {
        return fail(signatureError(CodeSignatureError::invalidTeamIdentifier,
                                   "The build names no valid client team identifier."));
    }
    auto publicKey = publicKeyFromBase64(key.value_or(""));
    if (!publicKey) {
        return fail(signatureError(CodeSignatureError::invalidKey,
                                   "The build names no valid client team public key."));
    }
    ClientRequirement requirement{*identifier, *team, *publicKey};
    return withClientPolicy(bundle, std::move(requirement));
}

namespace CodeSignature {

bool isValidIdentifier(std::string_view identifier) {
    return !identifier.empty() && identifier.size() <= maximumIdentifierLength &&
           std::ranges::all_of(identifier, isIdentifierCharacter);
}

bool isValidTeamIdentifier(std::string_view teamIdentifier) {
    return teamIdentifier.size() == teamIdentifierLength &&
           std::ranges::all_of(teamIdentifier, isTeamCharacter);
}

// Key generation needs only the random source, which libsodium opens on first use.
TeamKeyPair makeTeamKeyPair() {
    TeamKeyPair pair;
    // crypto_sign_keypair writes 64 bytes through a bare pointer, so the buffer must have its size
    // first.
    pair.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pair.publicKey.data(), pair.secretKey.data());
    return pair;
}

// Rejects bad names or keys before the executable is opened, and writes only after measuring and
// signing have succeeded, so a failure up to then leaves an earlier signature file as it was.
Result<void> signExecutable(const std::string& executablePath, std::string_view identifier,
                            std::string_view teamIdentifier,
                            std::span<const std::uint8_t> secretKey) {
    if (auto checked = checkSigningInput(identifier, teamIdentifier, secretKey); !checked) {
        return checked;
    }
    const auto executable = openRegularFile(executablePath, executableKind);
    if (!executable) {
        return fail(executable.error());
    }
    auto message = measuredMessage(executable->descriptor.get(), identifier, teamIdentifier);
    if (!message) {
        return fail(message.error());
    }
    const std::string text = signatureText(std::move(*message), secretKey);
    return writeFileAtomically(executablePath + signatureSuffix, bytesOf(text), publicFileMode,
                               ExistingFile::replace);
}

// Borrows both descriptors and closes neither. The executable is read by offset, the signature
// file from its current position, so a second call on the same signature descriptor would find it
// at its end.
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
    // Runs after the signature check, so the names in its messages have been vouched for by the
    // team key.
    if (auto claims = checkClaims(*file, requirement); !claims) {
        return claims;
    }
    return checkExecutable(executableDescriptor, *file);
}

Result<void> verifyExecutableAt(const std::string& executablePath,
                                const ClientRequirement& requirement) {
    const auto executable = openRegularFile(executablePath, executableKind);
    if (!executable) {
        return fail(executable.error());
    }
    const std::string signaturePath = executablePath + signatureSuffix;
    // The result is not checked here: a failed open gives a negative descriptor, which
    // regularFileMode turns into unreadableSignature.
    const FileDescriptor signature(
        ::open(signaturePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    return verifyExecutable(executable->descriptor.get(), signature.get(), signaturePath,
                            requirement);
}

// Checks the key first, so an inconsistent one is not written to disk.
Result<void> writeSecretKeyFile(const std::string& path, std::span<const std::uint8_t> secretKey) {
    if (auto checked = checkSecretKey(secretKey); !checked) {
        return checked;
    }
    return writeKeyFile(path, secretKey, secretFileMode);
}

Result<void> writePublicKeyFile(const std::string& path, const TeamPublicKey& publicKey) {
    return writeKeyFile(path, publicKey, publicFileMode);
}

Result<SecureBytes> readSecretKeyFile(const std::string& path) {
    const auto file = openRegularFile(path, secretKeyFileKind);
    if (!file) {
        return fail(file.error());
    }
    // Judged before a byte is read, so a key that others could access is not even loaded.
    if (auto privacy = checkPrivateToOwner(*file, path); !privacy) {
        return fail(privacy.error());
    }
    const auto text = readSmallFile(file->descriptor.get(), path, secretKeyFileKind);
    if (!text) {
        return fail(text.error());
    }
    SecureBytes secretKey;
    secretKey.resize(crypto_sign_SECRETKEYBYTES);
    // Decoding comes first, because the consistency check needs all 64 bytes filled. Either
    // failure gives one message that does not quote the file's text.
    if (!decodeBase64Exactly(withoutFinalLineFeed(text->view()),
                             {secretKey.data(), secretKey.size()}) ||
        !isConsistentSecretKey(secretKey.span())) {
        return fail(fileError(secretKeyFileKind, CodeSignatureError::invalidKey, path,
                              "does not hold a team secret key"));
    }
    return secretKey;
}

Result<TeamPublicKey> readPublicKeyFile(const std::string& path) {
    const auto text = openAndReadSmallFile(path, publicKeyFileKind);
    if (!text) {
        return fail(text.error());
    }
    auto key = ClientRequirement::publicKeyFromBase64(withoutFinalLineFeed(text->view()));
    if (!key) {
        return fail(fileError(publicKeyFileKind, CodeSignatureError::invalidKey, path,
                              "does not hold a team public key"));
    }
    return key;
}

} // namespace CodeSignature
} // namespace ondrik
