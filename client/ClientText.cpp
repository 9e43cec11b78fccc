#include "client/ClientText.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace ondrik::ClientText {

namespace {

// Roughly the years 0001 to 9999; beyond them the calendar arithmetic would overflow.
constexpr double earliestUnixTime = -62'135'596'800.0;
constexpr double latestUnixTime = 253'402'300'799.0;

std::optional<std::chrono::sys_seconds> secondsOf(ConnectorDate date) {
    const double unixTime = std::floor(date.unixTime());
    if (!(unixTime >= earliestUnixTime && unixTime <= latestUnixTime)) {
        return std::nullopt;
    }
    return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(unixTime)));
}

std::string formatted(ConnectorDate date, bool withTime) {
    const auto seconds = secondsOf(date);
    char text[64];
    if (!seconds) {
        std::snprintf(text, sizeof text, "%g seconds after 2001-01-01 00:00:00 UTC",
                      date.secondsSinceReferenceDate);
        return text;
    }
    const auto day = std::chrono::floor<std::chrono::days>(*seconds);
    const std::chrono::year_month_day calendar(day);
    const std::chrono::hh_mm_ss time(*seconds - day);
    if (withTime) {
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                      static_cast<int>(calendar.year()), static_cast<unsigned>(calendar.month()),
                      static_cast<unsigned>(calendar.day()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
    } else {
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(calendar.year()),
                      static_cast<unsigned>(calendar.month()),
                      static_cast<unsigned>(calendar.day()));
    }
    return text;
}

std::string flags(const GPGConnectorKey& key) {
    std::string text;
    const std::pair<bool, const char*> marks[] = {
        {key.hasSecretKey, " [secret]"}, {key.isRevoked, " [revoked]"},
        {key.isExpired, " [expired]"},   {key.isDisabled, " [disabled]"},
        {key.isInvalid, " [invalid]"},   {key.canSign, " [sign]"},
        {key.canEncrypt, " [encrypt]"},
    };
    for (const auto& [set, mark] : marks) {
        if (set) {
            text += mark;
        }
    }
    return text;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

std::string line(const char* label, const std::optional<std::string>& value) {
    return value ? std::string(label) + *value + "\n" : std::string();
}

std::string revocationDetails(const GPGConnectorRequest& request) {
    std::string text;
    if (request.revocationReason) {
        text += ", reason " + std::to_string(*request.revocationReason);
    }
    if (request.explanation) {
        text += ", explained as \"" + *request.explanation + "\"";
    }
    return text;
}

std::string describedChange(const GPGConnectorRequest& request) {
    const std::string& operation = request.operation;
    if (operation == "changeExpiration") {
        return request.expiresAt
                   ? "set the expiration date to " + date(*request.expiresAt) + " (UTC)"
                   : "remove the expiration date: the key will never expire";
    }
    if (operation == "addUserID") {
        return "add the user ID \"" + request.name.value_or("") + " <" +
               request.email.value_or("") + ">\"";
    }
    if (operation == "revokeUserID") {
        return "revoke the user ID \"" + request.userID.value_or("") + "\"";
    }
    if (operation == "changePassphrase") {
        return "change the passphrase; GnuPG's pinentry asks for the current and the new one";
    }
    if (operation == "applyRevocationCertificate") {
        return "apply a revocation certificate: the key will be revoked for good";
    }
    if (operation == "generateRevocationCertificate") {
        return "generate a revocation certificate" + revocationDetails(request);
    }
    if (operation == "revokeKey") {
        return "revoke the key for good" + revocationDetails(request);
    }
    if (operation == "rotateSubkey") {
        return "replace the " + request.subkeyKind.value_or("") + " subkey";
    }
    return operation;
}

} // namespace

std::string date(ConnectorDate date) {
    return formatted(date, false);
}

std::string timestamp(ConnectorDate date) {
    return formatted(date, true);
}

std::string key(const GPGConnectorKey& key) {
    std::string text = "pub   " + key.algorithm + "/" + std::to_string(key.keySize) + "  created " +
                       date(key.creationDate);
    if (key.expirationDate) {
        text += "  expires " + date(*key.expirationDate);
    }
    text += flags(key) + "\n      " + key.fingerprint + "\n";
    for (const std::string& userID : key.userIDs) {
        text += "uid   " + userID + "\n";
    }
    return text;
}

std::string status(const GPGConnectorResponse& response) {
    std::string text;
    if (response.connectorVersion) {
        text += "Connector:     " + *response.connectorVersion +
                (response.connectorBuild ? " (build " + *response.connectorBuild + ")" : "") + "\n";
    }
    text += "Protocol:      " +
            std::to_string(response.negotiatedProtocolVersion.value_or(response.protocolVersion));
    if (response.minimumProtocolVersion && response.maximumProtocolVersion) {
        text += " (the connector speaks " + std::to_string(*response.minimumProtocolVersion) +
                " to " + std::to_string(*response.maximumProtocolVersion) + ")";
    }
    text += "\n" + line("GPGME:         ", response.gpgmeVersion) +
            line("GnuPG:         ", response.gpgVersion) +
            line("Key changes:   ", response.privateKeyLifecyclePolicy);
    if (response.capabilities) {
        text += "Capabilities:  " + joined(*response.capabilities) + "\n";
    }
    return text;
}

std::string verification(const GPGConnectorResponse& response) {
    if (!response.wasSigned.value_or(false)) {
        return "The message is not signed.\n";
    }
    std::string text = "Signature " + response.signatureState.value_or("unknown");
    if (response.signerKeyID) {
        text += " by key " + *response.signerKeyID;
    }
    if (response.signerUserID) {
        text += " (" + *response.signerUserID + ")";
    }
    if (response.signatureDate) {
        text += ", made " + timestamp(*response.signatureDate);
    }
    return text + (response.signatureValid.value_or(false) ? ".\nThe signature is valid.\n"
                                                           : ".\nThe signature is NOT valid.\n");
}

std::string change(const GPGConnectorRequest& request, const std::string& fingerprint,
                   const std::optional<GPGConnectorKey>& key) {
    std::string text = "The GPG Connector will change the key " + fingerprint + "\n";
    if (key) {
        for (const std::string& userID : key->userIDs) {
            text += "  " + userID + "\n";
        }
    }
    return text + "and " + describedChange(request) + ".\n";
}

} // namespace ondrik::ClientText
