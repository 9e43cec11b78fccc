#pragma once

#include "gpgme/GPGMEOwners.h"
#include "platform/Result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ondrik {

// Small pieces every GPGME operation of the bridge shares.
namespace GPGMESupport {

Error gpgmeError(gpgme_error_t error, const std::string& message);
// GPGME's text for the error in English, whatever the locale.
std::string englishText(const GPGMEFunctions& gpgme, gpgme_error_t error);
// The prefix followed by GPGME's English text for the error.
Error gpgmeErrorWithText(const GPGMEFunctions& gpgme, gpgme_error_t error,
                         const std::string& prefix);

// GPGME reads the bytes in place; they must outlive the data object.
DataPtr wrapInput(const GPGMEFunctions& gpgme, std::span<const std::uint8_t> bytes);

// GPGME moves data to and from gpg through a buffer of its own, a page by default: a large
// payload then costs a poll, a read and a callback for every page. A buffer the size of a pipe
// lets each pass take all the pipe holds (a larger one gains nothing, and touching it costs
// every small request); it is wiped, since it held plaintext.
void prepareTransfer(const GPGMEFunctions& gpgme, gpgme_data_t data);

// A key lookup that failed or found nothing: coded with the GPGME error, or 2 when GPGME
// reported success without a key; its cause keyNotFound, or noSecretKey for a secret key.
Error missingKeyError(gpgme_error_t error, const std::string& message, bool secret);

std::optional<std::chrono::sys_seconds> timeFromEpoch(std::int64_t seconds);

// One "GPGMEHelper: " line in the system log.
void logLine(const std::string& message);

} // namespace GPGMESupport
} // namespace ondrik
