#include "gpgme/GPGMESupport.h"

#include "gpgme/GPGMEHelper.h"
#include "gpgme/PassphrasePrompt.h"
#include "platform/Log.h"

namespace ondrik::GPGMESupport {

Error gpgmeError(gpgme_error_t error, const std::string& message) {
    return Error{GPGMEHelper::errorDomain, static_cast<std::int64_t>(error), message};
}

Error gpgmeErrorWithText(const GPGMEFunctions& gpgme, gpgme_error_t error,
                         const std::string& prefix) {
    // gpg passes on a connection to its agent that broke off as a bare "End of file".
    if (gpg_err_code(error) == GPG_ERR_EOF) {
        return gpgmeError(error, prefix + "the connection to gpg-agent ended (End of file)");
    }
    if (auto prompt = PassphrasePrompt::messageForErrorCode(gpg_err_code(error))) {
        return gpgmeError(error, *prompt);
    }
    return gpgmeError(error, prefix + gpgme.strerror(error));
}

DataPtr wrapInput(const GPGMEFunctions& gpgme, std::span<const std::uint8_t> bytes) {
    gpgme_data_t data = nullptr;
    // GPGME reads the caller's bytes in place: they outlive every operation, and a copy of its
    // own would leave the plaintext in freed memory that nobody wipes.
    const gpgme_error_t error = gpgme.data_new_from_mem(
        &data, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0);
    if (error != 0) {
        return DataPtr();
    }
    prepareTransfer(gpgme, data);
    return DataPtr(data, DataRelease(gpgme));
}

void prepareTransfer(const GPGMEFunctions& gpgme, gpgme_data_t data) {
    const auto setFlag = gpgme.data_set_flag;
    if (setFlag != nullptr) {
        setFlag(data, "io-buffer-size", "65536");
        setFlag(data, "sensitive", "1");
    }
}

Error missingKeyError(gpgme_error_t error, const std::string& message) {
    return Error{GPGMEHelper::errorDomain, error != 0 ? static_cast<std::int64_t>(error) : 2,
                 message};
}

std::optional<std::chrono::sys_seconds> timeFromEpoch(std::int64_t seconds) {
    if (seconds == 0) {
        return std::nullopt;
    }
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

void logLine(const std::string& message) {
    Log::info(Log::Category::gpgme, "GPGMEHelper: " + message);
}

} // namespace ondrik::GPGMESupport
