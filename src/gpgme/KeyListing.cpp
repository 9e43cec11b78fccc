/*
 * Lists keys through GPGME and turns each one into a record of its own that no longer depends on
 * GPGME's memory. Both full listings go through keysListed, while a search by identifier sets the
 * same mode as the marking listing and fetches one key; all of them build the record with
 * keyInfoFromGPGMEKey. Each call works on a fresh context, and the listing mode must be set on it
 * before the listing starts.
 */
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"
#include "platform/AsciiText.h"

#include <algorithm>

namespace ondrik {

namespace {

using namespace GPGMESupport;

constexpr std::size_t keyIDLength = 16;

std::string algorithmName(gpgme_pubkey_algo_t algorithm) {
    switch (algorithm) {
    case GPGME_PK_RSA:
    case GPGME_PK_RSA_E:
    case GPGME_PK_RSA_S:
        return "RSA";
    case GPGME_PK_ELG_E:
    case GPGME_PK_ELG:
        return "ElGamal";
    case GPGME_PK_DSA:
        return "DSA";
    case GPGME_PK_ECDSA:
        return "ECDSA";
    case GPGME_PK_ECDH:
        return "ECDH";
    case GPGME_PK_EDDSA:
        return "EdDSA";
    default:
        return "Unknown";
    }
}

// Identifiers are stored in upper case, so two spellings that differ only in case count as one.
// Null and empty ones are dropped, which lets callers pass GPGME's fields unchecked.
void addIdentifier(std::vector<std::string>& identifiers, const char* identifier) {
    if (identifier == nullptr || *identifier == '\0') {
        return;
    }
    std::string upper = AsciiText::upperCased(identifier);
    if (std::ranges::find(identifiers, upper) == identifiers.end()) {
        identifiers.push_back(std::move(upper));
    }
}

// The record of a key GPGME listed.
GPGMEKeyInfo keyInfoFromGPGMEKey(gpgme_key_t key) {
    GPGMEKeyInfo info;
    if (key->fpr != nullptr) {
        info.fingerprint = key->fpr;
        // A 40-digit fingerprint gives its characters from position 24 on. A shorter one than
        // keyIDLength is taken whole, because the unsigned subtraction would wrap and substr would
        // throw.
        info.keyID = info.fingerprint.size() < keyIDLength
                         ? info.fingerprint
                         : info.fingerprint.substr(info.fingerprint.size() - keyIDLength);
    }
    std::vector<std::string>& identifiers = info.keyIdentifiers.emplace();
    addIdentifier(identifiers, info.fingerprint.c_str());
    addIdentifier(identifiers, info.keyID.c_str());
    // GPGME puts the primary key first in this list, so its fingerprint usually comes up a second
    // time here; addIdentifier drops the repeat.
    for (gpgme_subkey_t subkey = key->subkeys; subkey != nullptr; subkey = subkey->next) {
        addIdentifier(identifiers, subkey->fpr);
        addIdentifier(identifiers, subkey->keyid);
    }
    info.algorithm = "Unknown";
    if (const gpgme_subkey_t primary = key->subkeys; primary != nullptr) {
        info.keySize = primary->length;
        info.algorithm = algorithmName(primary->pubkey_algo);
        // GPGME 2 made these fields unsigned.
        info.creationDate = timeFromEpoch(static_cast<std::int64_t>(primary->timestamp));
        info.expirationDate = timeFromEpoch(static_cast<std::int64_t>(primary->expires));
        // Starts after the primary key, whose size and dates are already in the record itself. An
        // expiry of 0 becomes nullopt.
        for (gpgme_subkey_t subkey = primary->next; subkey != nullptr; subkey = subkey->next) {
            info.subkeys.push_back(GPGMESubkeyInfo{
                subkey->fpr != nullptr ? subkey->fpr : "",
                timeFromEpoch(static_cast<std::int64_t>(subkey->expires)), subkey->revoked != 0});
        }
    }
    std::optional<std::int64_t> lowestValidity;
    for (gpgme_user_id_t userID = key->uids; userID != nullptr; userID = userID->next) {
        if (userID->uid == nullptr) {
            continue;
        }
        // gpg marks every user ID of a revoked key revoked too, so they all end up here.
        if (userID->revoked != 0 || userID->invalid != 0) {
            // A user ID with both marks is reported as revoked. The continue below also keeps it
            // out of the validity computed from the others.
            info.otherUserIDs.push_back(
                OtherUserID{userID->uid, userID->revoked != 0 ? "revoked" : "invalid"});
            continue;
        }
        info.userIDs.emplace_back(userID->uid);
        // The first usable user ID is compared with itself and so sets the starting value;
        // validities 4 and 2 then end as 2.
        lowestValidity =
            std::min<std::int64_t>(lowestValidity.value_or(userID->validity), userID->validity);
    }
    info.hasSecretKey = key->secret != 0;
    info.isRevoked = key->revoked != 0;
    info.isExpired = key->expired != 0;
    info.isDisabled = key->disabled != 0;
    info.isInvalid = key->invalid != 0;
    info.canEncrypt = key->can_encrypt != 0;
    info.canSign = key->can_sign != 0;
    // A key without any usable user ID has no lowest validity and takes its owner trust instead.
    info.validity = lowestValidity.value_or(key->owner_trust);
    return info;
}

} // namespace

Result<std::vector<GPGMEKeyInfo>> GPGMEHelper::listSecretKeys() {
    return keysListed(true, false);
}

// gpg marks the keys whose secret key is available in the same pass over the keyring.
Result<std::vector<GPGMEKeyInfo>> GPGMEHelper::listKeysMarkingSecretOnes() {
    return keysListed(false, true);
}

Result<std::vector<GPGMEKeyInfo>> GPGMEHelper::keysListed(bool secretOnly, bool markSecretOnes) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    const auto& gpgme = library_.functions();
    // Without this the context keeps the mode createContext left it with.
    if (markSecretOnes) {
        gpgme.set_keylist_mode(context->get(),
                               GPGME_KEYLIST_MODE_LOCAL | GPGME_KEYLIST_MODE_WITH_SECRET);
    }
    // The null pattern asks for every key; the last argument narrows that to keys with a secret
    // part.
    if (const gpgme_error_t error =
            gpgme.op_keylist_start(context->get(), nullptr, secretOnly ? 1 : 0);
        error != 0) {
        return fail(gpgmeErrorWithText(gpgme, error, "Failed to start key listing: "));
    }
    std::vector<GPGMEKeyInfo> keys;
    gpgme_key_t raw = nullptr;
    // GPGME signals the end of the list with an error code, GPG_ERR_EOF, so a nonzero result is
    // the normal way out.
    while (gpgme.op_keylist_next(context->get(), &raw) == 0) {
        // Each key comes with a reference the caller must drop. The owner does so at the end of
        // every pass, even if building the record throws.
        const KeyRef key(raw, KeyUnref(gpgme));
        keys.push_back(keyInfoFromGPGMEKey(key.get()));
    }
    gpgme.op_keylist_end(context->get());
    return keys;
}

Result<GPGMEKeyInfo> GPGMEHelper::findKeyByKeyId(const std::string& identifier) {
    auto context = createContext();
    if (!context) {
        return fail(context.error());
    }
    // Without it gpg leaves the secret mark unset, and find-key would not show what list-keys
    // shows for the same key.
    library_.functions().set_keylist_mode(context->get(), GPGME_KEYLIST_MODE_LOCAL |
                                                              GPGME_KEYLIST_MODE_WITH_SECRET);
    const auto key = listedKey(context->get(), identifier, false, "Key not found: " + identifier);
    if (!key) {
        return fail(key.error());
    }
    // The record copies its strings out of the key, so it stays valid after the reference is
    // dropped on return.
    return keyInfoFromGPGMEKey(key->get());
}

} // namespace ondrik
