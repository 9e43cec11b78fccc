/*
 * Gives each verification failure its string-table key and English text, and builds the Error
 * shown to the user from them. All the accessors go through textOf, so key and text for a case
 * cannot drift apart.
 */
#include "update/ConnectorUpdateVerificationError.h"

#include "platform/Strings.h"

namespace ondrik {

namespace {

// Both members point at string literals, so the pointer localizationKey returns stays valid for
// the whole run.
struct CaseText {
    const char* key;
    const char* english;
};

CaseText textOf(ConnectorUpdateVerificationError::Case errorCase) {
    using Case = ConnectorUpdateVerificationError::Case;
    switch (errorCase) {
    case Case::invalidManifest:
        return {"connector.update.error.invalid_manifest", "The update information is invalid."};
    case Case::invalidSignature:
        return {"connector.update.error.invalid_signature",
                "The update information could not be authenticated."};
    case Case::incompatibleProtocol:
        return {"connector.update.error.incompatible_protocol",
                "The available connector is not compatible with this protocol version."};
    case Case::invalidResponse:
        return {"connector.update.error.invalid_response",
                "The update server returned an invalid response."};
    case Case::configurationInvalid:
        return {"connector.update.error.configuration",
                "Signed update checking is not configured correctly in this build."};
    }
    // A value outside the named cases reads as an invalid manifest, so neither pointer is ever
    // null.
    return {"connector.update.error.invalid_manifest", "The update information is invalid."};
}

} // namespace

const char* ConnectorUpdateVerificationError::localizationKey() const {
    return textOf(case_).key;
}

std::string ConnectorUpdateVerificationError::englishText() const {
    return textOf(case_).english;
}

std::string ConnectorUpdateVerificationError::description() const {
    const CaseText text = textOf(case_);
    return Strings::localized(text.key, text.english);
}

Error ConnectorUpdateVerificationError::toError() const {
    // The message follows the active language; domain and code do not. The code is the enum
    // position, so new cases belong at the end.
    return Error{domain, static_cast<std::int64_t>(case_), description()};
}

} // namespace ondrik
