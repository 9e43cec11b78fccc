#pragma once

namespace ondrik {

// What GnuPG and the keyring together say of the first signature of a message.
enum class SignatureState {
    notSigned,
    // Good; the signer's validity says whether anything the user trusts certifies the key.
    valid,
    // Good, by a key that has since expired, or a signature that has expired itself.
    validExpiredKey,
    // Made by a key that has since been revoked: do not use the content as signed.
    validRevokedKey,
    // Bad: the content does not match the signature.
    invalid,
    // Not checked: the signer's key is not in the keyring.
    keyMissing,
    // Not checked: GnuPG could not check it although the keyring has the key.
    notChecked,
};

} // namespace ondrik
