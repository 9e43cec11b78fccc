/*
 * Turns an update manifest from JSON into fields, decides whether it is acceptable, authentic and
 * newer than the running connector, and, for the maker, signs one and writes it back as JSON.
 * decode judges only the JSON structure and URL syntax, while verify judges the values, so a
 * decoded manifest proves nothing until verify has returned. Both verify and signedJSON run
 * signedText, which is what makes the two sides agree: a change to a line's order or spelling
 * there breaks signatures already made. No state is kept between calls.
 */
#include "update/ConnectorUpdateManifest.h"

#include "platform/AsciiText.h"
#include "protocol/Base64.h"
#include "protocol/JsonObjectReader.h"
#include "protocol/ProtocolVersions.h"
#include "protocol/RecordCoding.h"
#include "update/ConnectorUpdateVerificationError.h"

#include <algorithm>
#include <array>
#include <sodium.h>

namespace ondrik {

namespace {

constexpr const char* recordName = "ConnectorUpdateManifest";
constexpr const char* signingErrorDomain = "ConnectorUpdateManifestSigning";
// Compared for equality in verify alone; decode reads other numbers without complaint.
constexpr std::int64_t supportedFormatVersion = 1;
constexpr std::size_t maximumVersionComponents = 8;
// Counts the whole line with its key but without the line feed, so after the 8 bytes of "version="
// a version text may take up to 2040 bytes.
constexpr std::size_t maximumSignedLineLength = 2048;
// Hexadecimal digits, two for each of the 32 bytes of a SHA-256 digest.
constexpr std::size_t digestLength = 64;

using Signature = std::array<std::uint8_t, crypto_sign_BYTES>;

// Missing text and text that does not parse both return nothing; the second also records a
// failure, which decode later sees through reader.failed().
std::optional<UpdateURL> optionalURL(JsonObjectReader& reader, const char* key) {
    const auto text = reader.optionalString(key);
    if (!text) {
        return std::nullopt;
    }
    auto url = UpdateURL::parse(*text);
    if (!url) {
        reader.recordFailure(reader.pathOf(key) + " must be an absolute URL");
    }
    return url;
}

// The empty URL is only a placeholder that lets decode read on to the next field.
UpdateURL requiredURL(JsonObjectReader& reader, const char* key) {
    if (reader.requiredValue(key) == nullptr) {
        return {};
    }
    return optionalURL(reader, key).value_or(UpdateURL{});
}

std::optional<std::int64_t> versionComponent(std::string_view piece) {
    // The digit test keeps signs and spaces away from decimalNumber. all_of is true for an empty
    // piece, as in "1..2", so that case is left to decimalNumber.
    if (!std::ranges::all_of(piece, AsciiText::isDecimalDigit)) {
        return std::nullopt;
    }
    return AsciiText::decimalNumber(piece);
}

// Exists only when all four texts have parsed, so isNewer needs no failure path.
struct ComparedVersions {
    std::vector<std::int64_t> offeredVersion;
    std::vector<std::int64_t> offeredBuild;
    std::vector<std::int64_t> runningVersion;
    std::vector<std::int64_t> runningBuild;
};

// The running connector's own texts are held to the same rule, so a release
// with a malformed version can never be compared loosely.
std::optional<ComparedVersions> comparedVersions(const ConnectorUpdateManifest& manifest,
                                                 const std::string& currentVersion,
                                                 const std::string& currentBuild) {
    auto offeredVersion = ConnectorUpdateManifest::numericVersion(manifest.version);
    auto offeredBuild = ConnectorUpdateManifest::numericVersion(manifest.build);
    auto runningVersion = ConnectorUpdateManifest::numericVersion(currentVersion);
    auto runningBuild = ConnectorUpdateManifest::numericVersion(currentBuild);
    // One malformed text is enough to give up: a running build of "37a" makes verify answer
    // invalidManifest even if the offered texts are well formed.
    if (!offeredVersion || !offeredBuild || !runningVersion || !runningBuild) {
        return std::nullopt;
    }
    return ComparedVersions{std::move(*offeredVersion), std::move(*offeredBuild),
                            std::move(*runningVersion), std::move(*runningBuild)};
}

// A connector that cannot speak this one's highest version to Ondrik would be a downgrade.
bool speaksOurProtocol(const ConnectorUpdateManifest& manifest) {
    // The offered range must be ordered, start at 1 or above and contain our maximum. If that
    // maximum is 2, the ranges 1 to 2 and 2 to 3 pass, while 1 to 1 and 3 to 4 do not.
    return manifest.minimumProtocolVersion >= 1 &&
           manifest.maximumProtocolVersion >= manifest.minimumProtocolVersion &&
           manifest.minimumProtocolVersion <= ProtocolVersions::maximum &&
           manifest.maximumProtocolVersion >= ProtocolVersions::maximum;
}

// Checks the form only; the digest is not compared with any file here.
bool isDigest(const std::string& text) {
    return text.size() == digestLength && std::ranges::all_of(text, AsciiText::isHexDigit);
}

// The URL must pass the rule unchanged: a manifest may not rely on trimming
// to reach the official host.
bool isOfficial(const UpdateURL& url) {
    const auto official = ConnectorUpdateConfiguration::officialURL(url.text);
    // UpdateURL equality looks at the text alone, so a single character changed by officialURL
    // makes this false.
    return official && *official == url;
}

bool hasOfficialURLs(const ConnectorUpdateManifest& manifest) {
    return isOfficial(manifest.downloadURL) &&
           (!manifest.releaseNotesURL || isOfficial(*manifest.releaseNotesURL));
}

std::optional<Signature> decodedSignature(const std::string& text) {
    const auto decoded = Base64::decode(text);
    Signature signature{};
    // The copy below does not check its destination, so a longer signature would overrun the array
    // and a shorter one would leave zero bytes at its end.
    if (!decoded || decoded->size() != signature.size()) {
        return std::nullopt;
    }
    std::ranges::copy(decoded->span(), signature.begin());
    return signature;
}

// libsodium refuses keys that are not valid points as part of the check itself.
bool isAuthentic(const std::string& text, const Signature& signature,
                 const UpdatePublicKey& publicKey) {
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so
    // calling it before every check is fine. If it fails, the signature counts as not authentic.
    return sodium_init() >= 0 &&
           crypto_sign_verify_detached(signature.data(),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), publicKey.data()) == 0;
}

bool isNewer(const ComparedVersions& versions) {
    if (ConnectorUpdateManifest::numericVersionLess(versions.runningVersion,
                                                    versions.offeredVersion)) {
        return true;
    }
    // Separates older from equal; without this test a lower version with a higher build would pass
    // as newer.
    if (ConnectorUpdateManifest::numericVersionLess(versions.offeredVersion,
                                                    versions.runningVersion)) {
        return false;
    }
    return ConnectorUpdateManifest::numericVersionLess(versions.runningBuild,
                                                       versions.offeredBuild);
}

// signedJSON uses codes 1 to 3 in the order of its checks: key size, unsignable text, libsodium
// start-up.
Error signingError(std::int64_t code, std::string message) {
    return Error{signingErrorDomain, code, std::move(message)};
}

Result<std::string> encoded(const ConnectorUpdateManifest& manifest) {
    SecureBytes out;
    JsonWriter writer(out);
    writer.beginObject();
    writeField(writer, "formatVersion", manifest.formatVersion);
    writeField(writer, "version", manifest.version);
    writeField(writer, "build", manifest.build);
    writeField(writer, "minimumProtocolVersion", manifest.minimumProtocolVersion);
    writeField(writer, "maximumProtocolVersion", manifest.maximumProtocolVersion);
    writeField(writer, "downloadURL", manifest.downloadURL.text);
    // An absent URL leaves its key out of the JSON, whereas signedText still has a line for it
    // with nothing after the equals sign.
    if (manifest.releaseNotesURL) {
        writeField(writer, "releaseNotesURL", manifest.releaseNotesURL->text);
    }
    writeField(writer, "sha256", manifest.sha256);
    writeField(writer, "signature", manifest.signature);
    writer.endObject();
    auto bytes = finishEncoding(writer, std::move(out), recordName);
    if (!bytes) {
        return fail(std::move(bytes).error());
    }
    return std::string(bytes->view());
}

} // namespace

Result<ConnectorUpdateManifest> ConnectorUpdateManifest::decode(std::string_view json) {
    auto object = parseJsonObject(json, recordName);
    if (!object) {
        return fail(std::move(object).error());
    }
    JsonObjectReader reader(*object, recordName);
    ConnectorUpdateManifest manifest;
    manifest.formatVersion = reader.requiredInteger("formatVersion");
    manifest.version = reader.requiredString("version");
    manifest.build = reader.requiredString("build");
    manifest.minimumProtocolVersion = reader.requiredInteger("minimumProtocolVersion");
    manifest.maximumProtocolVersion = reader.requiredInteger("maximumProtocolVersion");
    manifest.downloadURL = requiredURL(reader, "downloadURL");
    manifest.releaseNotesURL = optionalURL(reader, "releaseNotesURL");
    manifest.sha256 = reader.requiredString("sha256");
    manifest.signature = reader.requiredString("signature");
    // The fields above are read without a check after each, so this test must come before the
    // return; otherwise placeholders for unreadable fields would reach the caller.
    if (reader.failed()) {
        return fail(reader.failure());
    }
    return manifest;
}

// The signature is not among the lines, so the text can be built before signing and rebuilt
// afterwards. Lower-casing the digest keeps its letter case from affecting the signature.
std::optional<std::string> ConnectorUpdateManifest::signedText() const {
    const std::array<std::string, 9> lines{
        "ondrik-gpg-connector-update",
        "formatVersion=" + std::to_string(formatVersion),
        "version=" + version,
        "build=" + build,
        "minimumProtocolVersion=" + std::to_string(minimumProtocolVersion),
        "maximumProtocolVersion=" + std::to_string(maximumProtocolVersion),
        "downloadURL=" + downloadURL.text,
        "releaseNotesURL=" + (releaseNotesURL ? releaseNotesURL->text : std::string()),
        "sha256=" + AsciiText::lowerCased(sha256),
    };
    std::string text;
    for (const auto& line : lines) {
        // One line must stay one field: a version holding a line feed followed by "build=9" could
        // otherwise imitate a build line under the same signature.
        if (line.size() > maximumSignedLineLength ||
            line.find_first_of("\r\n") != std::string::npos) {
            return std::nullopt;
        }
        text += line;
        text += '\n';
    }
    return text;
}

// Cuts one piece off the front per round: "1.4.0" gives 1 and leaves "4.0", then gives 4 and
// leaves "0", which has no dot and ends the loop with 1, 4, 0.
std::optional<std::vector<std::int64_t>>
ConnectorUpdateManifest::numericVersion(std::string_view text) {
    std::vector<std::int64_t> components;
    for (;;) {
        const std::size_t dot = text.find('.');
        const auto component = versionComponent(text.substr(0, dot));
        // The count is tested before adding, so an eighth component is accepted and a ninth fails.
        if (!component || components.size() == maximumVersionComponents) {
            return std::nullopt;
        }
        components.push_back(*component);
        if (dot == std::string_view::npos) {
            return components;
        }
        // After a trailing dot, as in "1.", the empty rest goes round once more as a piece of its
        // own instead of being dropped.
        text.remove_prefix(dot + 1);
    }
}

// Compares numbers, not text, so 1.9 is less than 1.10. Equal versions give false in both
// directions, which isNewer relies on to recognise a tie.
bool ConnectorUpdateManifest::numericVersionLess(const std::vector<std::int64_t>& a,
                                                 const std::vector<std::int64_t>& b) {
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t index = 0; index < length; ++index) {
        const std::int64_t left = index < a.size() ? a[index] : 0;
        const std::int64_t right = index < b.size() ? b[index] : 0;
        if (left != right) {
            return left < right;
        }
    }
    return false;
}

// Every structural fault is reported before the signature is looked at, so an
// unacceptable manifest is invalid whoever signed it.
Result<bool> ConnectorUpdateManifest::verify(const ConnectorUpdateManifest& manifest,
                                             const std::string& currentVersion,
                                             const std::string& currentBuild,
                                             const UpdatePublicKey& publicKey) {
    if (manifest.formatVersion != supportedFormatVersion) {
        return ConnectorUpdateVerificationError::invalidManifest();
    }
    const auto versions = comparedVersions(manifest, currentVersion, currentBuild);
    if (!versions || !speaksOurProtocol(manifest) || !isDigest(manifest.sha256) ||
        !hasOfficialURLs(manifest)) {
        return ConnectorUpdateVerificationError::invalidManifest();
    }
    // The text is rebuilt from the fields, not taken from the received JSON, so spacing, key order
    // and unknown keys do not affect the signature.
    const auto text = manifest.signedText();
    const auto signature = decodedSignature(manifest.signature);
    if (!text || !signature) {
        return ConnectorUpdateVerificationError::invalidManifest();
    }
    if (!isAuthentic(*text, *signature, publicKey)) {
        return ConnectorUpdateVerificationError::invalidSignature();
    }
    // Reached only after the signature has matched, so "not newer" is an authenticated answer too.
    return isNewer(*versions);
}

// Works on its own copy of the manifest and replaces whatever signature it held. Version syntax,
// protocol range and hosts are not examined here, so a signed manifest can still be refused by
// verify.
Result<std::string> ConnectorUpdateManifest::signedJSON(ConnectorUpdateManifest manifest,
                                                        std::span<const std::uint8_t> secretKey) {
    // libsodium gets a bare pointer and reads the full key length from it, so a shorter span must
    // not get past this point.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        return fail(signingError(1, "the secret key must be 64 bytes of Ed25519 key material"));
    }
    const auto text = manifest.signedText();
    if (!text) {
        return fail(signingError(2, "a field holds a line break or makes a signed line longer "
                                    "than 2048 bytes"));
    }
    if (sodium_init() < 0) {
        return fail(signingError(3, "libsodium could not be initialised"));
    }
    Signature signature{};
    // The null pointer declines the signature length, which is fixed at crypto_sign_BYTES.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(text->data()), text->size(),
                         secretKey.data());
    SecureBytes encodedSignature;
    Base64::appendEncoded(signature, encodedSignature);
    manifest.signature = std::string(encodedSignature.view());
    return encoded(manifest);
}

} // namespace ondrik
