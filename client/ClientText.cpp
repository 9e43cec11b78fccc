/*
 * Turns keys, connector status, signature verdicts and pending key changes into the translated
 * text a user of the command-line client reads. Nothing here prints or keeps state: each function
 * builds a string from its arguments and returns it. Text that comes from a key, the connector or
 * a request goes through shown() before it is placed in a sentence, while numbers and dates go in
 * directly. For a signature, verdictOf() first reduces the connector's state and the signer's
 * validity to one kind, and verdict() then picks the wording, the signer's name and the advice by
 * that kind.
 */
#include "client/ClientText.h"

#include "platform/Strings.h"
#include "platform/UnicodeText.h"
#include "protocol/ConnectorOperation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace ondrik::ClientText {

namespace {

// Takes the time as UTC, with no time zone conversion. Rounding down with floor, not towards zero,
// keeps the time of day from going negative before 1970: -1 second gives the day 1969-12-31 and
// the time 23:59:59.
std::string formatted(std::chrono::sys_seconds seconds, bool withTime) {
    char text[64];
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day calendar(day);
    const std::chrono::hh_mm_ss time(seconds - day);
    if (withTime) {
        // The casts matter because snprintf reads its arguments by the format alone: %d needs an
        // int, and chrono's counts may be wider.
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

using Strings::translated;

// gpgme_validity_t, from "unknown" to "ultimate".
std::string validityName(std::int64_t validity) {
    // 0 and numbers outside the known range both end in the default, so an unexpected value reads
    // as "unknown" instead of failing.
    switch (validity) {
    case 1:
        return translated("undefined");
    case 2:
        return translated("never");
    case 3:
        return translated("marginal");
    case 4:
        return translated("full");
    case 5:
        return translated("ultimate");
    default:
        return translated("unknown");
    }
}

// The lowest validity that counts as certified, for verdictOf() and unusableRecipient() alike. It
// has to stay the number that validityName() calls "marginal": 3 passes, 2 ("never") does not.
constexpr std::int64_t marginalValidity = 3;

// Only the two states tested have a translation. Any other is shown in the connector's own word,
// escaped, so a state unknown here still reaches the user.
std::string otherUserIDMark(const std::string& state) {
    if (state == "revoked") {
        return translated("[revoked]");
    }
    if (state == "invalid") {
        return translated("[invalid]");
    }
    return "[" + shown(state) + "]";
}

// Marks appear in the order of the table, each with a space in front, so key() can append the
// result directly to its line: a secret key that can sign gives " [secret] [sign]", and a key with
// nothing set gives an empty string.
std::string flags(const Key& key) {
    std::string text;
    const std::pair<bool, const char*> marks[] = {
        {key.hasSecretKey, "[secret]"}, {key.isRevoked, "[revoked]"}, {key.isExpired, "[expired]"},
        {key.isDisabled, "[disabled]"}, {key.isInvalid, "[invalid]"}, {key.canSign, "[sign]"},
        {key.canEncrypt, "[encrypt]"},
    };
    for (const auto& [set, mark] : marks) {
        if (set) {
            text += " " + translated(mark);
        }
    }
    return text;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + shown(name);
    }
    return text;
}

// An absent value gives an empty string, not a label with nothing after it, which lets status()
// chain these calls without testing each value.
std::string line(const char* label, const std::optional<std::string>& value) {
    return value ? translated(label) + shown(*value) + "\n" : std::string();
}

// Returns a phrase without a capital or a full stop, because change() sets it into "and %1.".
// Absent names and user IDs become empty text here; nothing is checked.
std::string describedChange(const GPGConnectorRequest& request) {
    const auto operation = request.knownOperation();
    if (operation == ConnectorOperation::changeExpiration) {
        // An absent date is a meaning of its own here: it asks for the expiration to be removed.
        return request.expiresAt
                   ? translated("set the expiration date to %1 (UTC); subkeys that expire with "
                                "the key move with it",
                                {date(*request.expiresAt)})
                   : translated("remove the expiration date: the key will never expire");
    }
    if (operation == ConnectorOperation::addUserID) {
        return translated("add the user ID \"%1 <%2>\"",
                          {shown(request.name.value_or("")), shown(request.email.value_or(""))});
    }
    if (operation == ConnectorOperation::revokeUserID) {
        return translated("revoke the user ID \"%1\"", {shown(request.userID.value_or(""))});
    }
    if (operation == ConnectorOperation::changePassphrase) {
        return translated(
            "change the passphrase; GnuPG's pinentry asks for the current and the new one");
    }
    if (operation == ConnectorOperation::applyRevocationCertificate) {
        return translated("apply a revocation certificate: the key will be revoked for good");
    }
    // An operation without wording above is named as the request spells it, so the user is still
    // told what is about to happen.
    return shown(request.operation);
}

// The signer as the verdict names it: the primary user ID and the fingerprint when the keyring
// has the key, otherwise the identifier the signature carries. A revoked key has only other user
// IDs, and gpg names its signer by them too.
std::string signerText(const Verdict& verdict) {
    const std::optional<Key>& signer = verdict.signer;
    if (const std::optional<std::string> userID = signer ? namingUserID(*signer) : std::nullopt) {
        return translated("\"%1\" (%2)", {shown(*userID), shown(signer->fingerprint)});
    }
    // Reached when the signer's key is known but has no user ID in either list, which leaves the
    // fingerprint as its only name.
    if (signer) {
        return translated("key %1", {shown(signer->fingerprint)});
    }
    if (verdict.signerKeyID) {
        return translated("key %1, which is not in your keyring", {shown(*verdict.signerKeyID)});
    }
    return translated("an unknown key");
}

std::string verdictWords(SignatureVerdict verdict) {
    switch (verdict) {
    case SignatureVerdict::good:
        return translated("Good signature");
    case SignatureVerdict::uncertified:
        return translated("Good signature from a key that nothing you trust certifies");
    case SignatureVerdict::expiredKey:
        return translated("Good signature, by a key that has since expired");
    case SignatureVerdict::revokedKey:
        return translated("Signature NOT valid, the key has since been revoked");
    case SignatureVerdict::missingKey:
        return translated("Signature NOT checked");
    case SignatureVerdict::bad:
        return translated("BAD signature, the content does not match it");
    // verdict() answers notSigned before it asks for words, so in practice the sentence below is
    // for notChecked. With no default, a compiler that warns about unhandled enumerators points
    // here when a verdict is added.
    case SignatureVerdict::notSigned:
    case SignatureVerdict::notChecked:
        break;
    }
    return translated("Signature NOT checked, GnuPG could not check it");
}

// Returns a phrase that revocationText() places inside its sentence. A code without wording keeps
// its number: 32 gives "reason code 32".
std::string revocationReasonText(std::int64_t reason) {
    switch (reason) {
    case 0:
        return translated("no reason given");
    case 1:
        return translated("the key is superseded");
    case 2:
        return translated("the key has been compromised");
    case 3:
        return translated("the key is no longer used");
    default:
        return translated("reason code %1", {std::to_string(reason)});
    }
}

// What the key's own revocation says, as gpg reads it.
std::string revocationText(const Key& signer) {
    const std::string reason = revocationReasonText(signer.revocationReason.value_or(0));
    if (signer.revocationExplanation) {
        return translated("Its revocation says: %1 (\"%2\").",
                          {reason, shown(*signer.revocationExplanation)});
    }
    return translated("Its revocation says: %1.", {reason});
}

// What else the user should know about the verdict, after it on the same line; empty when
// nothing.
std::string verdictAdvice(SignatureVerdict kind, const Verdict& verdict) {
    // Each branch also tests for the data its sentence needs; when that is absent, control falls
    // through to the empty result. The advice starts with a space because verdict() appends it
    // right after its full stop.
    const std::optional<Key>& signer = verdict.signer;
    if (kind == SignatureVerdict::uncertified && signer) {
        return " " + translated("Check its fingerprint with its owner, then certify it: gpg "
                                "--quick-sign-key %1",
                                {shown(signer->fingerprint)});
    }
    if (kind == SignatureVerdict::expiredKey && signer && signer->expirationDate) {
        return " " + translated("The key expired on %1.", {date(*signer->expirationDate)});
    }
    if (kind == SignatureVerdict::revokedKey && signer && signer->revocationReason) {
        return " " + revocationText(*signer);
    }
    if (kind == SignatureVerdict::missingKey && verdict.signerKeyID) {
        const std::string& identifier = *verdict.signerKeyID;
        // The long key ID of a version 4 key is the last 16 hex digits of its fingerprint: from 40
        // characters, substr(24) keeps those 16. An identifier of 16 or fewer stays whole. The cut
        // comes before shown(), so escaping cannot change the length it is measured by.
        const std::string longKeyID =
            shown(identifier.size() > 16 ? identifier.substr(identifier.size() - 16) : identifier);
        return " " + translated("Fetch the key %1 (gpg --recv-keys %1, or from its owner) and "
                                "import it: ondrik-gpg-client import FILE",
                                {longKeyID});
    }
    return {};
}

} // namespace

std::string date(std::chrono::sys_seconds date) {
    return formatted(date, false);
}

std::string timestamp(std::chrono::sys_seconds date) {
    return formatted(date, true);
}

std::string date(ConnectorDate date) {
    const auto seconds = date.calendarSeconds();
    // A date that cannot be put on the calendar is still told, as its raw offset. %g keeps six
    // significant digits, so even a huge value fits the buffer: 1234567890123 becomes 1.23457e+12.
    if (!seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", date.secondsSinceReferenceDate);
        return Strings::translated("%1 seconds after 2001-01-01 00:00:00 UTC", {text});
    }
    return formatted(*seconds, false);
}

// The single place where outside text is escaped for display. A new message that includes a user
// ID, a fingerprint or a word from the connector must pass it through here first.
std::string shown(std::string_view value) {
    return UnicodeText::escapedForDisplay(value);
}

std::optional<std::string> namingUserID(const Key& key) {
    if (!key.userIDs.empty()) {
        return key.userIDs.front();
    }
    if (!key.otherUserIDs.empty()) {
        return key.otherUserIDs.front().userID;
    }
    return std::nullopt;
}

std::string key(const Key& key) {
    // Builds a line such as "pub   RSA/4096  created 2024-05-01  expires 2026-05-01 [secret]
    // [sign]", with the fingerprint on the next line and one uid line for each user ID after that.
    std::string text = "pub   " + shown(key.algorithm) + "/" + std::to_string(key.keySize) + "  " +
                       translated("created %1", {date(key.creationDate)});
    if (key.expirationDate) {
        text += "  " + translated("expires %1", {date(*key.expirationDate)});
    }
    text += flags(key) + "\n      " + shown(key.fingerprint) + "\n";
    // As gpg marks them: an expired key's user IDs by the key's state, not by their validity.
    const std::string validity =
        key.isExpired ? translated("[expired]") : "[" + validityName(key.validity) + "]";
    for (const std::string& userID : key.userIDs) {
        text += "uid   " + validity + " " + shown(userID) + "\n";
    }
    // gpg lists a usable key without its revoked user IDs unless asked for them.
    if (key.isRevoked || key.isExpired) {
        for (const OtherUserID& userID : key.otherUserIDs) {
            text += "uid   " + otherUserIDMark(userID.state) + " " + shown(userID.userID) + "\n";
        }
    }
    return text;
}

// The capabilities as the connector names them, sorted as it sends them.
std::string status(const ConnectorStatus& status) {
    std::string text;
    // Without a version the build is left out too, since it is only shown as an addition to the
    // version.
    if (!status.connectorVersion.empty()) {
        text +=
            translated("Connector:     %1", {shown(status.connectorVersion)}) +
            (status.connectorBuild ? " " + translated("(build %1)", {shown(*status.connectorBuild)})
                                   : "") +
            "\n";
    }
    text += translated("Protocol:      %1", {std::to_string(status.protocolVersion)});
    // The range needs both ends; with only one known, the line keeps just the protocol version in
    // use.
    if (status.minimumProtocolVersion && status.maximumProtocolVersion) {
        text += " " + translated("(the connector speaks %1 to %2)",
                                 {std::to_string(*status.minimumProtocolVersion),
                                  std::to_string(*status.maximumProtocolVersion)});
    }
    // The newline ends the protocol line whether or not a range was added to it.
    text += "\n" + line("GPGME:         ", status.gpgmeVersion) +
            line("GnuPG:         ", status.gpgVersion) +
            line("Key changes:   ", status.privateKeyLifecyclePolicy);
    std::vector<std::string> capabilities;
    for (const ConnectorOperation operation : status.operations) {
        capabilities.emplace_back(ConnectorOperations::of(operation).capability);
    }
    std::sort(capabilities.begin(), capabilities.end());
    if (!capabilities.empty()) {
        text += translated("Capabilities:  ") + joined(capabilities) + "\n";
    }
    return text;
}

SignatureVerdict verdictOf(const Verdict& verdict) {
    switch (verdict.state) {
    case SignatureState::notSigned:
        return SignatureVerdict::notSigned;
    case SignatureState::valid:
        // A valid signature is split further by how far the signer's key is certified: validity 2
        // gives uncertified, 3 or more gives good.
        return verdict.signer && verdict.signer->validity < marginalValidity
                   ? SignatureVerdict::uncertified
                   : SignatureVerdict::good;
    case SignatureState::validExpiredKey:
        return SignatureVerdict::expiredKey;
    case SignatureState::validRevokedKey:
        return SignatureVerdict::revokedKey;
    case SignatureState::invalid:
        return SignatureVerdict::bad;
    case SignatureState::keyMissing:
        return SignatureVerdict::missingKey;
    case SignatureState::notChecked:
        break;
    }
    return SignatureVerdict::notChecked;
}

std::string verdict(const Verdict& verdict) {
    const SignatureVerdict kind = verdictOf(verdict);
    // Handled first because the sentence below speaks of a signer, which an unsigned message does
    // not have.
    if (kind == SignatureVerdict::notSigned) {
        return translated("The message is not signed.") + "\n";
    }
    // Carries its own comma, so a missing date leaves no gap. With a missing key, no key ID and a
    // date, the line reads "Signature NOT checked: signed by an unknown key, made 2024-01-02
    // 03:04:05 UTC."
    const std::string made = verdict.signatureDate
                                 ? translated(", made %1", {timestamp(*verdict.signatureDate)})
                                 : std::string();
    return translated("%1: signed by %2%3.", {verdictWords(kind), signerText(verdict), made}) +
           verdictAdvice(kind, verdict) + "\n";
}

std::string unusableRecipient(const Key& key) {
    const std::string fingerprint = shown(key.fingerprint);
    // The key's own state is tested before its validity, because certifying a key that is revoked,
    // expired, disabled, invalid or unable to encrypt would not make it usable.
    if (key.isRevoked || key.isExpired || key.isDisabled || key.isInvalid || !key.canEncrypt) {
        return translated("The key %1 cannot encrypt: see its state with ondrik-gpg-client "
                          "find-key %1, and ask its owner for a current key.",
                          {fingerprint}) +
               "\n";
    }
    // Empty means this key gives no reason for a refusal: it can encrypt and is at least
    // marginally valid. What remains below is validity 0 to 2, which certifying the key can mend.
    if (key.validity >= marginalValidity) {
        return {};
    }
    return translated("The key %1 is not valid in your keyring, so GnuPG does not encrypt to "
                      "it. Check its fingerprint with its owner, then certify it with gpg "
                      "--quick-sign-key %1 (or gpg --quick-lsign-key %1 for this computer "
                      "only). Its state: ondrik-gpg-client find-key %1",
                      {fingerprint}) +
           "\n";
}

// Only describes the change and carries out nothing. The fingerprint comes separately from the key
// because the key may be absent; the text then names the fingerprint alone and leaves out the user
// IDs.
std::string change(const GPGConnectorRequest& request, const std::string& fingerprint,
                   const std::optional<Key>& key) {
    std::string text =
        translated("The GPG Connector will change the key %1", {shown(fingerprint)}) + "\n";
    if (key) {
        for (const std::string& userID : key->userIDs) {
            text += "  " + shown(userID) + "\n";
        }
    }
    return text + translated("and %1.", {describedChange(request)}) + "\n";
}

} // namespace ondrik::ClientText
