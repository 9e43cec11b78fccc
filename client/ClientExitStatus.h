#pragma once

namespace ondrik::ClientExitStatus {

// What ondrik-gpg-client exits with; scripts tell the cases apart by it.
inline constexpr int success = 0;
// As gpg: the signature of a verified or decrypted message is not valid.
inline constexpr int signatureNotValid = 1;
inline constexpr int usageError = 2;
// The connector or GnuPG failed, or the client could not read or write a file.
inline constexpr int failed = 3;
inline constexpr int connectorNotRunning = 4;
// A key change the user declined at the confirmation: nothing was changed, nothing failed.
inline constexpr int declined = 5;

} // namespace ondrik::ClientExitStatus
