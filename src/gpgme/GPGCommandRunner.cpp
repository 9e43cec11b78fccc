#include "gpgme/GPGCommandRunner.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/PassphrasePrompt.h"
#include "gpgme/ProcessRunner.h"
#include "platform/UnicodeText.h"

#include <algorithm>

namespace ondrik {

namespace {

constexpr std::size_t maximumArguments = 64;
constexpr std::size_t maximumArgumentBytes = 16'384;
constexpr std::size_t maximumOutputLimit = 16'777'216;
constexpr double maximumTimeoutSeconds = 600;

Failure helperError(std::int64_t code, const char* message) {
    return fail(Error{GPGMEHelper::errorDomain, code, message});
}

} // namespace

// An argument reaches gpg as one vector element, but a line break, NUL or
// invisible format character could still change what gpg or a log reader
// takes it to mean.
bool GPGCommandRunner::isAcceptableArgument(const std::string& argument) {
    return !argument.empty() && argument.size() <= maximumArgumentBytes &&
           !UnicodeText::hasControlOrFormatCharacter(argument);
}

std::optional<Error> GPGCommandRunner::promptFailure(std::string_view output) {
    auto message = PassphrasePrompt::messageForGPGOutput(output);
    if (!message) {
        return std::nullopt;
    }
    return Error{GPGMEHelper::errorDomain, 5, std::move(*message)};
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
        return helperError(22, "The GnuPG command is invalid.");
    }
    if (!std::ranges::all_of(arguments, isAcceptableArgument)) {
        return helperError(22, invalidArgumentMessage);
    }
    auto outcome = runProcessToEnd(ProcessRequest{*executable, arguments,
                                                  GPGEnvironment::controlledEnvironment(),
                                                  maximumOutputLength, timeoutSeconds});
    // Commands run here change keys; whether this one did, or got that far, is not known.
    keys_.forgetAll();
    if (outcome && !outcome->exitedWithZero) {
        if (auto prompt = promptFailure(outcome->output.view())) {
            return fail(std::move(*prompt));
        }
    }
    if (!outcome || !outcome->exitedWithZero) {
        return helperError(5, "GnuPG did not complete the requested key operation.");
    }
    return std::move(outcome->output);
}

} // namespace ondrik
