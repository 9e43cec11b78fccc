#pragma once

#include "gpgme/GPGMEKeyInfo.h"
#include "platform/Result.h"
#include "protocol/GPGConnectorLifecycleParameters.h"
#include "protocol/GPGConnectorLifecycleRequest.h"

#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

class GPGSystemLifecycleService;

// The conversation with the user's own gpg that carries out a key change the service has
// accepted: which command each change is, what gpg is given, and how its report is read.
class GPGKeyEditor {
public:
    GPGKeyEditor() = delete;

    // Carries out operation on the service's key with this fingerprint, then reads the key
    // back; the result is the changed key.
    static Result<GPGMEKeyInfo> apply(const GPGSystemLifecycleService& service,
                                      const GPGConnectorLifecycleRequest& change,
                                      std::string_view operation, const std::string& fingerprint);

    // The single argument gpg is given for a new identity; name and email must be present.
    static std::string newUserID(const GPGConnectorLifecycleParameters& parameters);

    // Whether gpg's status lines report a finished passphrase change.
    static bool passphraseChangeSucceeded(std::string_view statusText);
    // The GnuPG error of the first ERROR or FAILURE status line, as gpg wrote it.
    static std::optional<unsigned> passphraseChangeError(std::string_view statusText);
};

} // namespace ondrik
