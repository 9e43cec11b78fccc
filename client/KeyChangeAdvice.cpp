/*
 * Judges a key change on the client side and words each refusal through one helper, so that
 * refusals share a domain and code and differ in their text alone. The parameter and certificate
 * checks need nothing but their arguments, while the user ID check and the explanation of an
 * unlocated key read a keyring listing the caller passes in. Those two share one path: the KEY is
 * reduced to hexadecimal digits, the keys answering to it are collected, and those without a
 * secret key are dropped. No state is kept between calls, so the checks depend on no order.
 */
#include "client/KeyChangeAdvice.h"

#include "client/ClientText.h"
#include "platform/AsciiText.h"
#include "platform/Strings.h"
#include "platform/UnicodeText.h"
#include "protocol/UserIDRules.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

namespace ondrik::KeyChangeAdvice {

namespace {

using Strings::translated;

// Counted in hexadecimal digits. A KEY with fewer digits locates nothing here, since so short a
// suffix could fit several keys.
constexpr std::size_t longKeyID = 16;
// gpg writes it at the start of the armor line of the certificate it keeps for each new key,
// so the file cannot be imported by accident.
constexpr std::string_view guardedArmor = ":-----BEGIN PGP PUBLIC KEY BLOCK-----";

// The arguments fill %1, %2 and so on in the order given; callers escape values from the keyring
// before they pass them.
Failure refusal(const char* english, std::initializer_list<std::string_view> arguments) {
    return fail(Error{errorDomain, 1, translated(english, arguments)});
}

// As the connector reads the KEY it is given: its hexadecimal digits, upper-cased.
std::string normalized(std::string_view text) {
    // Other characters are dropped, not refused, so "0x12ab" becomes "012AB": the x goes but the 0
    // of the prefix stays. A prefixed key ID still matches, because answersTo also accepts a KEY
    // that ends with the identifier.
    std::string digits;
    for (const char character : text) {
        if (AsciiText::isHexDigit(character)) {
            digits += AsciiText::upper(character);
        }
    }
    return digits;
}

// As the connector matches: an identifier equal to the KEY, or one of two long
// enough ones ending with the other.
bool answersTo(const Key& key, const std::string& wanted) {
    // When the listing gives no keyIdentifiers, the fingerprint and key ID alone are compared.
    std::vector<std::string> identifiers{key.fingerprint, key.keyID};
    if (key.keyIdentifiers) {
        identifiers.insert(identifiers.end(), key.keyIdentifiers->begin(),
                           key.keyIdentifiers->end());
    }
    return std::ranges::any_of(identifiers, [&](const std::string& text) {
        const std::string identifier = normalized(text);
        // A 40-digit fingerprint answers to its last 16 digits, and a 16-digit key ID to a
        // fingerprint ending with it. Both lengths are tested because an empty identifier is a
        // suffix of any text and would make its key match every KEY.
        return identifier == wanted ||
               (identifier.size() >= longKeyID && wanted.size() >= longKeyID &&
                (identifier.ends_with(wanted) || wanted.ends_with(identifier)));
    });
}

// Keeps the listing's order. A KEY with too few digits gives an empty list just as an unknown one
// does, so a caller that must tell them apart tests the length itself.
std::vector<Key> answering(const std::string& key, const std::vector<Key>& keys) {
    const std::string wanted = normalized(key);
    std::vector<Key> found;
    if (wanted.size() >= longKeyID) {
        std::ranges::copy_if(keys, std::back_inserter(found),
                             [&](const Key& candidate) { return answersTo(candidate, wanted); });
    }
    return found;
}

// Works on its own copy, because unlocatedKey still needs the unfiltered list to tell a public key
// from an unknown one.
std::vector<Key> withSecretKey(std::vector<Key> keys) {
    std::erase_if(keys, [](const Key& key) { return !key.hasSecretKey; });
    return keys;
}

// The quotation marks belong to the translated text, so a language can bring its own; the
// separator is fixed.
std::string quotedList(const std::vector<std::string>& userIDs) {
    std::string text;
    for (const std::string& userID : userIDs) {
        text += (text.empty() ? "" : ", ") + translated("\"%1\"", {ClientText::shown(userID)});
    }
    return text;
}

// Compares exactly, so user IDs that differ only in letter case or spacing count as different.
bool contains(const std::vector<std::string>& userIDs, const std::string& userID) {
    return std::ranges::find(userIDs, userID) != userIDs.end();
}

bool wasRevoked(const Key& key, const std::string& userID) {
    return std::ranges::any_of(key.otherUserIDs, [&](const OtherUserID& other) {
        return other.userID == userID && other.state == "revoked";
    });
}

// Looks only at the start of each line, so the guarded text in the middle of a line does not
// count. A last line without a newline sets start to the size, which ends the loop.
bool hasGuardedArmor(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        if (text.substr(start).starts_with(guardedArmor)) {
            return true;
        }
        const std::size_t end = text.find('\n', start);
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    return false;
}

// Judges the trimmed texts, the form in which checkUserIDs assembles the new user ID. The name
// goes first, so it is the one reported when both are wrong.
Result<void> checkIdentity(const std::string& name, const std::string& email) {
    const std::string_view trimmedName = UnicodeText::trimmedWhiteSpace(name);
    if (trimmedName.empty()) {
        return refusal("The name is empty; a user ID needs a name.", {});
    }
    // Told apart because gpg users write a comment there; other faults the connector names.
    if (trimmedName.find_first_of("<>()[]") != std::string_view::npos) {
        return refusal("The name \"%1\" holds one of < > ( ) [ ], which a name may not hold.",
                       {ClientText::shown(std::string(trimmedName))});
    }
    const std::string_view trimmedEmail = UnicodeText::trimmedWhiteSpace(email);
    if (!UserIDRules::isValidEmail(trimmedEmail)) {
        return refusal("\"%1\" is not an email address.",
                       {ClientText::shown(std::string(trimmedEmail))});
    }
    return {};
}

} // namespace

// Judges only what is present: an added user ID lacking its name or email passes here, as does a
// change without an expiration date.
Result<void> checkParameters(const GPGConnectorRequest& change) {
    if (change.knownOperation() == ConnectorOperation::addUserID && change.name && change.email) {
        if (auto identity = checkIdentity(*change.name, *change.email); !identity) {
            return identity;
        }
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A date equal to now is refused as well, since a key expiring at this moment has no time
    // left.
    if (change.expiresAt && change.expiresAt->unixTime() <= now) {
        return refusal("The expiration date lies in the past; give a date still to come.", {});
    }
    return {};
}

// The size is tested before the text is searched, which bounds the search. Exactly 1,048,576 bytes
// still pass; one more is refused.
Result<void> checkCertificate(const std::string& name, const SecureBytes& certificate) {
    if (certificate.empty()) {
        return refusal("%1 is empty; it must hold the revocation certificate.", {name});
    }
    if (certificate.size() > largestCertificate) {
        return refusal("%1 is larger than a revocation certificate may be: at most %2 bytes.",
                       {name, std::to_string(largestCertificate)});
    }
    if (hasGuardedArmor(certificate.view())) {
        return refusal("%1 still has gpg's colon in front of its \"-----BEGIN PGP PUBLIC KEY "
                       "BLOCK-----\" line; remove the colon at the start of that line, as gpg's "
                       "note in the file explains, and try again.",
                       {name});
    }
    return {};
}

Result<void> checkUserIDs(const GPGConnectorRequest& change, const std::vector<Key>& keys) {
    const auto located = withSecretKey(answering(change.fingerprint.value_or(""), keys));
    // With several keys located, as with none, there is no single list of user IDs to compare
    // with, so the check passes without judging.
    if (located.size() != 1) {
        return {};
    }
    const Key& key = located.front();
    const std::string fingerprint = ClientText::shown(key.fingerprint);
    if (change.knownOperation() == ConnectorOperation::addUserID && change.name && change.email) {
        const std::string userID = std::string(UnicodeText::trimmedWhiteSpace(*change.name)) +
                                   " <" +
                                   std::string(UnicodeText::trimmedWhiteSpace(*change.email)) + ">";
        if (contains(key.userIDs, userID)) {
            return refusal("%1 already has the user ID \"%2\"; there is nothing to add.",
                           {fingerprint, ClientText::shown(userID)});
        }
        if (wasRevoked(key, userID)) {
            return refusal("%1 had the user ID \"%2\" and revoked it; a revoked user ID "
                           "cannot be added again.",
                           {fingerprint, ClientText::shown(userID)});
        }
    }
    if (change.knownOperation() == ConnectorOperation::revokeUserID && change.userID) {
        if (!contains(key.userIDs, *change.userID)) {
            return refusal(
                "%1 has no user ID \"%2\"; its user IDs are %3.",
                {fingerprint, ClientText::shown(*change.userID), quotedList(key.userIDs)});
        }
        // The user ID was found just above, so a list of one holds exactly the one to be revoked.
        // Entries in otherUserIDs do not count as remaining.
        if (key.userIDs.size() == 1) {
            return refusal("\"%1\" is the only user ID of %2 and a key keeps at least one; add "
                           "another with add-user-id first.",
                           {ClientText::shown(*change.userID), fingerprint});
        }
    }
    return {};
}

std::string unlocatedKey(const std::string& key, const std::vector<Key>& keys) {
    // Without this test a KEY that is too short would be reported as absent from the keyring.
    if (normalized(key).size() < longKeyID) {
        return {};
    }
    const auto found = answering(key, keys);
    const auto secret = withSecretKey(found);
    // Only keys with a secret key make a KEY ambiguous: if two keys answer and one has its secret
    // key, secret holds one entry and the result is empty.
    if (secret.size() > 1) {
        std::string fingerprints;
        for (const Key& candidate : secret) {
            fingerprints +=
                (fingerprints.empty() ? "" : ", ") + ClientText::shown(candidate.fingerprint);
        }
        return translated("Several keys with a private key answer to %1: %2; name one by its "
                          "full fingerprint.",
                          {ClientText::shown(key), fingerprints});
    }
    if (found.empty()) {
        return translated("No key in the keyring answers to %1; list-keys shows the keys there.",
                          {ClientText::shown(key)});
    }
    // One public key is named by its fingerprint; for several, the KEY is repeated as it was
    // given, since none of them stands for the rest.
    if (secret.empty()) {
        return translated(
            "Only the public key of %1 is in the keyring, so its private key cannot be changed "
            "here; name a key whose private key you hold (list-keys marks it %2).",
            {ClientText::shown(found.size() == 1 ? found.front().fingerprint : key),
             translated("[secret]")});
    }
    return {};
}

} // namespace ondrik::KeyChangeAdvice
