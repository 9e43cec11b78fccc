#include "gpgme/GPGCommandRunner.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/PassphrasePrompt.h"
#include "gpgme/ProcessRunner.h"
#include "platform/UnicodeText.h"
#include "protocol/ConnectorErrorCode.h"

#include <algorithm>
#include <gpg-error.h>

namespace ondrik {

namespace {

constexpr std::size_t maximumArguments = 64;
constexpr std::size_t maximumArgumentBytes = 16'384;
constexpr std::size_t maximumOutputLimit = 16'777'216;
constexpr double maximumTimeoutSeconds = 600;

Failure helperError(std::int64_t code, const char* message, ConnectorErrorCode cause) {
    return fail(
        ConnectorErrorCodes::withCode(Error{GPGMEHelper::errorDomain, code, message}, cause));
}

// gpg says so on standard error and then waits for the lock as long as its holder lives: a
// keyring left locked would look like a hang, and hold every other request behind it.
constexpr std::string_view lockWaitMessage = "waiting for lock";

Failure keyringLocked(std::string_view messages) {
    const std::size_t start = messages.rfind('\n', messages.find(lockWaitMessage));
    std::string_view line = messages.substr(start == std::string_view::npos ? 0 : start + 1);
    line = line.substr(0, line.find('\n'));
    return fail(ConnectorErrorCodes::withCode(
        Error{GPGMEHelper::errorDomain, 11,
              "GnuPG's keyring is locked by another process, so the operation was stopped "
              "instead of waiting (" +
                  UnicodeText::escapedForDisplay(UnicodeText::trimmedWhiteSpace(line)) + ")."},
        ConnectorErrorCode::keyringLocked));
}

std::optional<Error> asError(const std::optional<PassphrasePrompt::Refusal>& refusal) {
    if (!refusal) {
        return std::nullopt;
    }
    return refusal->applied(Error{GPGMEHelper::errorDomain, 5, ""});
}

} // namespace

// An argument reaches gpg as one vector element, but a line break, NUL or
// invisible format character could still change what gpg or a log reader
// takes it to mean.
bool GPGCommandRunner::isAcceptableArgument(const std::string& argument) {
    return !argument.empty() && argument.size() <= maximumArgumentBytes &&
           !UnicodeText::hasControlOrFormatCharacter(argument);
}

std::optional<Error> GPGCommandRunner::promptFailure(std::string_view messages) {
    return asError(PassphrasePrompt::refusalForGPGOutput(messages));
}

std::optional<Error> GPGCommandRunner::promptFailureOfError(unsigned gnupgError) {
    return asError(PassphrasePrompt::refusalForErrorCode(gpg_err_code(gnupgError)));
}

Result<SecureBytes> GPGCommandRunner::run(const std::vector<std::string>& arguments,
                                          double timeoutSeconds,
                                          std::size_t maximumOutputLength) const {
    const auto executable = engine_.executablePath();
    if (!executable) {
        return fail(GPGMEHelper::unavailableEngineError());
    }
    if (arguments.empty() || arguments.size() > maximumArguments || maximumOutputLength == 0 ||
        maximumOutputLength > maximumOutputLimit || !(timeoutSeconds > 0) ||
        timeoutSeconds > maximumTimeoutSeconds) {
        return helperError(22, "The GnuPG command is invalid.", ConnectorErrorCode::invalidRequest);
    }
    // The arguments carry what a request asked for, a user ID say.
    if (!std::ranges::all_of(arguments, isAcceptableArgument)) {
        return helperError(22, invalidArgumentMessage, ConnectorErrorCode::invalidRequest);
    }
    auto outcome = runProcessToEnd(
        ProcessRequest{*executable, arguments, GPGEnvironment::controlledEnvironment(),
                       maximumOutputLength, timeoutSeconds, std::string(lockWaitMessage)});
    // Commands run here change keys; whether this one did, or got that far, is not known.
    keys_.forgetAll();
    if (outcome && outcome->stoppedOnDiagnostic) {
        return keyringLocked(outcome->diagnostics.view());
    }
    if (outcome && !outcome->exitedWithZero) {
        if (auto prompt = promptFailure(outcome->diagnostics.view())) {
            return fail(std::move(*prompt));
        }
    }
    if (!outcome || !outcome->exitedWithZero) {
        return helperError(5, "GnuPG did not complete the requested key operation.",
                           ConnectorErrorCode::gnupgFailed);
    }
    return std::move(outcome->output);
}

} // namespace ondrik
