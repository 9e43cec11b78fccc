#pragma once

#include "platform/Result.h"
#include "update/ConnectorUpdateConfiguration.h"
#include "update/UpdateURL.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// The small signed document that tells the connector which release is
// current. It only ever leads to offering the download page; nothing is
// downloaded or run because of it.
struct ConnectorUpdateManifest {
    std::int64_t formatVersion = 0;
    std::string version;
    std::string build;
    std::int64_t minimumProtocolVersion = 0;
    std::int64_t maximumProtocolVersion = 0;
    UpdateURL downloadURL;
    std::optional<UpdateURL> releaseNotesURL;
    std::string sha256;
    std::string signature;

    bool operator==(const ConnectorUpdateManifest&) const = default;

    // Unknown keys are ignored; any structural fault fails with the JSON reader's own error.
    static Result<ConnectorUpdateManifest> decode(std::string_view json);

    // The nine lines the maker signs, each ended by a line feed; nothing when a line would
    // hold a line break or exceed 2048 bytes.
    std::optional<std::string> signedText() const;

    // 1 to 8 dot-separated runs of decimal digits, each within the signed 64-bit range.
    static std::optional<std::vector<std::int64_t>> numericVersion(std::string_view text);
    // Missing trailing components count as 0, so 1.2 and 1.2.0 are equal.
    static bool numericVersionLess(const std::vector<std::int64_t>& a,
                                   const std::vector<std::int64_t>& b);

    // true when the manifest is authentic, acceptable and offers a newer connector than the
    // running one, false when it is authentic and acceptable but not newer; otherwise
    // invalidManifest or invalidSignature.
    static Result<bool> verify(const ConnectorUpdateManifest& manifest,
                               const std::string& currentVersion, const std::string& currentBuild,
                               const UpdatePublicKey& publicKey);

    // The maker's side: signs signedText() with a 64-byte Ed25519 secret key and writes the
    // manifest as one JSON object.
    static Result<std::string> signedJSON(ConnectorUpdateManifest manifest,
                                          std::span<const std::uint8_t> secretKey);
};

} // namespace ondrik
