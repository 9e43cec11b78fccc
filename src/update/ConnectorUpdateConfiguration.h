#pragma once

#include "platform/BundleInfo.h"
#include "update/UpdateURL.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ondrik {

using UpdatePublicKey = std::array<std::uint8_t, 32>;

// What a build offers for updates, from three bundle settings: a signed
// manifest check, only the manual download page, or settings it cannot use.
struct ConnectorUpdateConfiguration {
    static constexpr const char* downloadURLKey = "ONDRIK_CONNECTOR_DOWNLOAD_URL";
    static constexpr const char* manifestURLKey = "ONDRIK_CONNECTOR_UPDATE_MANIFEST_URL";
    static constexpr const char* publicKeyKey = "ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY";

    UpdateURL manifestURL;
    UpdatePublicKey publicKey{};
    UpdateURL manualDownloadURL;

    bool operator==(const ConnectorUpdateConfiguration&) const = default;

    struct Resolution;

    // Read afresh on every call; never fails.
    static Resolution resolve(const BundleInfo& bundle);

    // The text without surrounding white space, or nothing when that is empty, holds an
    // unexpanded build setting ("$(") or a line break.
    static std::optional<std::string> settingValue(std::string_view text);

    // The URL when it is https, without user or password, on port 443 and on the official
    // download host or a subdomain of it.
    static std::optional<UpdateURL> officialURL(std::string_view text);

    // https://<official download host>/download/gpg-connector/
    static UpdateURL defaultDownloadURL();
    static std::string_view officialDownloadHost();
};

struct ConnectorUpdateConfiguration::Resolution {
    struct Signed {
        ConnectorUpdateConfiguration configuration;
        bool operator==(const Signed&) const = default;
    };
    struct ManualOnly {
        UpdateURL downloadURL;
        bool operator==(const ManualOnly&) const = default;
    };
    struct Invalid {
        bool operator==(const Invalid&) const = default;
    };

    std::variant<Signed, ManualOnly, Invalid> value;

    bool operator==(const Resolution&) const = default;
};

} // namespace ondrik
