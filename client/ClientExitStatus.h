#pragma once

namespace ondrik::ClientExitStatus {

// What ondrik-gpg-client exits with; scripts tell the cases apart by it.
inline constexpr int success = 0;
// As gpg: the signature of a verified or decrypted message is not valid.
inline constexpr int signatureNotValid = 1;
// As gpg: a mistake of the user's, in the arguments, the files, the keys named or the input.
inline constexpr int usageError = 2;
// The connector or GnuPG failed, or a file could not be read or written once opened.
inline constexpr int failed = 3;
inline constexpr int connectorNotRunning = 4;
// A key change the user declined at the confirmation: nothing was changed, nothing failed.
inline constexpr int declined = 5;

} // namespace ondrik::ClientExitStatus
