/*
 * Stores team keys as Base64 text with a final line feed and reads them back, leaving the file
 * work to SigningFile. Both writers share writeKeyFile and differ in the mode they ask for and in
 * the check made first on a secret key. Reading a secret key goes in a fixed order: open, check
 * the permissions, read, decode, then confirm that its two halves belong together.
 */
#include "platform/TeamKeyFile.h"

#include "platform/ClientRequirement.h"
#include "platform/SigningFile.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <sys/stat.h>

namespace ondrik::TeamKeyFile {

namespace {

constexpr mode_t publicFileMode = 0644;
constexpr mode_t secretFileMode = 0600;
constexpr mode_t groupAndOtherPermissions = 0077;

// A secret key of 64 bytes becomes 88 Base64 characters and a line feed, 89 bytes in all, well
// under the limit of 256.
constexpr SigningFile::Kind secretKeyFileKind{
    "secret key file", CodeSignatureError::unreadableKeyFile, CodeSignatureError::invalidKey, 256};
constexpr SigningFile::Kind publicKeyFileKind{
    "public key file", CodeSignatureError::unreadableKeyFile, CodeSignatureError::invalidKey, 256};

// Removes one line feed at most. The result is a view into text, so a secret is not copied out of
// its wiped memory.
std::string_view withoutFinalLineFeed(std::string_view text) {
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

Result<void> writeKeyFile(const std::string& path, std::span<const std::uint8_t> key, mode_t mode) {
    SecureBytes text = SigningFile::base64Of(key);
    text.push_back('\n');
    return SigningFile::writeAtomically(path, text.span(), mode, SigningFile::Existing::refuse);
}

Result<void> checkPrivateToOwner(const SigningFile::Opened& file, const std::string& path) {
    // A single bit is enough to refuse: 0640 leaves 0040 here, while 0600 leaves 0.
    if ((file.mode & groupAndOtherPermissions) == 0) {
        return {};
    }
    std::array<char, 8> mode{};
    // The mask drops the file type bits, so at most four octal digits remain and fit the buffer
    // with their NUL.
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned int>(file.mode & 07777));
    return fail(SigningFile::error(secretKeyFileKind, CodeSignatureError::insecureKeyFile, path,
                                   "may be accessed by others (mode " + std::string(mode.data()) +
                                       "); make it private to its owner with chmod 600"));
}

} // namespace

Result<void> writeSecretKey(const std::string& path, std::span<const std::uint8_t> secretKey) {
    // Checked before anything is written, so a key that readSecretKey would refuse never reaches
    // the disk.
    if (auto checked = TeamKeyPair::checkSecretKey(secretKey); !checked) {
        return checked;
    }
    return writeKeyFile(path, secretKey, secretFileMode);
}

Result<void> writePublicKey(const std::string& path, const TeamPublicKey& publicKey) {
    return writeKeyFile(path, publicKey, publicFileMode);
}

Result<SecureBytes> readSecretKey(const std::string& path) {
    const auto file = SigningFile::open(path, secretKeyFileKind);
    if (!file) {
        return fail(file.error());
    }
    // Comes before the first byte is read and uses the mode of the open descriptor, not a second
    // look at the path.
    if (auto privacy = checkPrivateToOwner(*file, path); !privacy) {
        return fail(privacy.error());
    }
    const auto text = SigningFile::readSmall(file->descriptor.get(), path, secretKeyFileKind);
    if (!text) {
        return fail(text.error());
    }
    SecureBytes secretKey;
    secretKey.resize(crypto_sign_SECRETKEYBYTES);
    // Decoding must succeed first: until then secretKey does not hold a whole key whose halves
    // could be compared.
    if (!SigningFile::decodeBase64Exactly(withoutFinalLineFeed(text->view()),
                                          {secretKey.data(), secretKey.size()}) ||
        !TeamKeyPair::isConsistentSecretKey(secretKey.span())) {
        return fail(SigningFile::error(secretKeyFileKind, CodeSignatureError::invalidKey, path,
                                       "does not hold a team secret key"));
    }
    return secretKey;
}

Result<TeamPublicKey> readPublicKey(const std::string& path) {
    const auto text = SigningFile::openAndReadSmall(path, publicKeyFileKind);
    if (!text) {
        return fail(text.error());
    }
    auto key = ClientRequirement::publicKeyFromBase64(withoutFinalLineFeed(text->view()));
    if (!key) {
        return fail(SigningFile::error(publicKeyFileKind, CodeSignatureError::invalidKey, path,
                                       "does not hold a team public key"));
    }
    return key;
}

} // namespace ondrik::TeamKeyFile
