#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorDate.h"
#include "protocol/GPGConnectorKey.h"
#include "protocol/GPGConnectorLifecycleCapabilities.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondrik {

// The one answer to a call. Field order follows the wire record.
struct GPGConnectorResponse {
    std::int64_t protocolVersion = 0;
    std::optional<std::int64_t> minimumProtocolVersion;
    std::optional<std::int64_t> maximumProtocolVersion;
    std::optional<std::int64_t> negotiatedProtocolVersion;
    std::optional<std::vector<std::string>> capabilities;
    std::optional<std::string> connectorVersion;
    std::optional<std::string> connectorBuild;
    bool ok = false;
    std::optional<std::string> error;
    // Failures only: the stable cause (ConnectorErrorCodes), and GnuPG's own name of the error
    // where GnuPG gave one. Peers of older releases ignore both.
    std::optional<std::string> errorCode;
    std::optional<std::string> gnupgErrorCode;
    // passphrase_prompt_unavailable on a desktop session: its type and the pinentry that could
    // not open on it (PromptSession).
    std::optional<std::string> sessionType;
    std::optional<std::string> pinentryProgram;
    std::optional<std::string> gpgmeVersion;
    std::optional<std::string> gpgVersion;
    // An empty optional means no list was sent, while a present vector without elements means a
    // list with no keys. Keep the two apart when filling this in.
    std::optional<std::vector<GPGConnectorKey>> keys;
    std::optional<std::string> fingerprint;
    std::optional<SecureBytes> data;
    std::optional<bool> wasSigned;
    // Reading keeps an absent verdict empty and does not turn it into false, so test for a value
    // first.
    std::optional<bool> signatureValid;
    std::optional<std::string> signerKeyID;
    std::optional<std::string> signerUserID;
    std::optional<ConnectorDate> signatureDate;
    std::optional<std::string> signatureState;
    std::optional<std::string> confirmationChallenge;
    std::optional<ConnectorDate> confirmationExpiresAt;
    // When present, the flags are complete, since reading rejects a nested object that lacks one.
    std::optional<GPGConnectorLifecycleCapabilities> lifecycleCapabilities;
    std::optional<std::string> privateKeyLifecyclePolicy;

    static Result<GPGConnectorResponse> decode(std::span<const std::uint8_t> bytes);
    Result<SecureBytes> encode() const;

    static GPGConnectorResponse read(JsonObjectReader& reader);
    void write(JsonWriter& writer) const;
};

} // namespace ondrik
