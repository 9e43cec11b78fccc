#pragma once

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMEKeyInfo.h"
#include "lifecycle/GPGConnectorMutationBinding.h"
#include "platform/Result.h"
#include "protocol/GPGConnectorLifecycleCapabilities.h"
#include "protocol/GPGConnectorLifecycleRequest.h"
#include "protocol/ProtocolVersions.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ondrik {

// The connector's authority on private-key lifecycle changes: which ones the
// installed GnuPG allows, which secret key a request names, whether its
// parameters may go ahead, and that an accepted change, which GPGKeyEditor
// carries out with the user's own gpg, left the key it named. Immutable once built; the handler
// builds a new one at every runtime refresh so the capabilities follow the installed GnuPG.
class GPGSystemLifecycleService {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The refusal of a change the connector does not make: the user makes it with GnuPG itself.
    static constexpr const char* notGrantedMessage =
        "This lifecycle operation must be completed with GnuPG's own key management "
        "(gpg --edit-key) or a desktop key manager";

    // Capabilities from the installed gpg; none without a bridge.
    explicit GPGSystemLifecycleService(const std::shared_ptr<GPGMEHelper>& gnupg);
    // Fixed capabilities and clock, for tests. Without a bridge every change fails as it would
    // without GnuPG.
    GPGSystemLifecycleService(std::shared_ptr<GPGMEHelper> gnupg,
                              GPGConnectorLifecycleCapabilities capabilities, Clock now);

    const GPGConnectorLifecycleCapabilities& capabilities() const { return capabilities_; }
    const CapabilitySet& lifecycleCapabilityNames() const { return names_; }

    // The one secret key that keyText names (a long key ID or a full
    // fingerprint, in any of the usual spellings).
    Result<GPGMEKeyInfo> locateSecretKey(const std::string& keyText) const;

    // Every check of the change, condensed into what a confirmation token will authorise.
    Result<GPGConnectorMutationBinding>
    makeBinding(const GPGConnectorLifecycleRequest& change) const;

    // Carries out a change whose token was redeemed against binding, then
    // reads the key back; the result is the changed key.
    Result<GPGMEKeyInfo> perform(const GPGConnectorLifecycleRequest& change,
                                 const GPGConnectorMutationBinding& binding) const;

    // The bridge the changes run on; nullptr for a service without GnuPG.
    GPGMEHelper* gnupg() const { return gnupg_.get(); }

    static std::string normalizedKeySpec(std::string_view text);
    static bool keyMatchesSpec(const GPGMEKeyInfo& key, const std::string& normalizedSpec);
    static bool isValidIdentityName(std::string_view name);
    static bool isValidIdentityEmail(std::string_view email);

private:
    std::shared_ptr<GPGMEHelper> gnupg_;
    GPGConnectorLifecycleCapabilities capabilities_;
    CapabilitySet names_;
    Clock now_;
};

} // namespace ondrik
