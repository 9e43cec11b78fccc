#include "gpgme/GPGMESupport.h"

#include "gpgme/GPGMEHelper.h"
#include "gpgme/PassphrasePrompt.h"
#include "platform/Log.h"
#include "protocol/GnuPGErrorCode.h"

#include <clocale>

namespace ondrik::GPGMESupport {

Error gpgmeError(gpgme_error_t error, const std::string& message) {
    Error result{GPGMEHelper::errorDomain, static_cast<std::int64_t>(error), message};
    if (const unsigned code = gpg_err_code(error); code != GPG_ERR_NO_ERROR) {
        result = ConnectorErrorCodes::withCode(std::move(result), GnuPGErrorCode::causeOf(code));
        result.gnupgErrorCode = std::string(GnuPGErrorCode::nameOf(code).value_or(""));
    }
    return result;
}

// libgpg-error words its texts in the calling thread's locale, the one the window speaks; the
// wire is English, and clients translate by the code.
std::string englishText(const GPGMEFunctions& gpgme, gpgme_error_t error) {
    static const locale_t english = newlocale(LC_ALL_MASK, "C", nullptr);
    const locale_t previous = english != nullptr ? uselocale(english) : nullptr;
    std::string text = gpgme.strerror(error);
    if (previous != nullptr) {
        uselocale(previous);
    }
    return text;
}

Error gpgmeErrorWithText(const GPGMEFunctions& gpgme, gpgme_error_t error,
                         const std::string& prefix) {
    // gpg passes on a connection to its agent that broke off as a bare "End of file".
    if (gpg_err_code(error) == GPG_ERR_EOF) {
        return gpgmeError(error, prefix + "the connection to gpg-agent ended (End of file)");
    }
    if (auto prompt = PassphrasePrompt::refusalForErrorCode(gpg_err_code(error))) {
        return prompt->applied(gpgmeError(error, ""));
    }
    return gpgmeError(error, prefix + englishText(gpgme, error));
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

// A listing that simply ended found nothing; GnuPG raised no error of its own then.
Error missingKeyError(gpgme_error_t error, const std::string& message, bool secret) {
    Error missing = error != 0 && gpg_err_code(error) != GPG_ERR_EOF
                        ? gpgmeError(error, message)
                        : Error{GPGMEHelper::errorDomain, error != 0 ? error : 2, message};
    return ConnectorErrorCodes::withCode(std::move(missing), secret
                                                                 ? ConnectorErrorCode::noSecretKey
                                                                 : ConnectorErrorCode::keyNotFound);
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
