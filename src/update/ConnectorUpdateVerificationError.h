#pragma once

#include "platform/Result.h"

#include <string>

namespace ondrik {

// Why an update check failed. The checker shows the description to the user,
// so each case has a fixed English text and a key into the string table.
class ConnectorUpdateVerificationError {
public:
    enum class Case {
        invalidManifest,
        invalidSignature,
        incompatibleProtocol,
        invalidResponse,
        configurationInvalid,
    };

    static constexpr const char* domain = "ConnectorUpdateVerificationError";

    static ConnectorUpdateVerificationError invalidManifest() {
        return ConnectorUpdateVerificationError(Case::invalidManifest);
    }
    static ConnectorUpdateVerificationError invalidSignature() {
        return ConnectorUpdateVerificationError(Case::invalidSignature);
    }
    static ConnectorUpdateVerificationError incompatibleProtocol() {
        return ConnectorUpdateVerificationError(Case::incompatibleProtocol);
    }
    static ConnectorUpdateVerificationError invalidResponse() {
        return ConnectorUpdateVerificationError(Case::invalidResponse);
    }
    static ConnectorUpdateVerificationError configurationInvalid() {
        return ConnectorUpdateVerificationError(Case::configurationInvalid);
    }

    Case errorCase() const { return case_; }
    const char* localizationKey() const;
    std::string englishText() const;
    // The localised text, or the English one when the string table has none.
    std::string description() const;

    Error toError() const;
    operator Failure() const { return fail(toError()); }

private:
    explicit ConnectorUpdateVerificationError(Case errorCase) : case_(errorCase) {}

    Case case_;
};

} // namespace ondrik
