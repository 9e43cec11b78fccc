#pragma once

#include "gpgme/GPGEngine.h"
#include "gpgme/GPGKeyCache.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// Runs the trusted gpg where GPGME has no suitable operation.
class GPGCommandRunner {
public:
    static constexpr const char* invalidArgumentMessage = "A GnuPG command argument is invalid.";
    // What begins each machine-readable line of --status-fd.
    static constexpr std::string_view statusTag = "[GNUPG:]";

    // The key cache is emptied after every run: the commands run here change keys.
    GPGCommandRunner(GPGEngine& engine, GPGKeyCache& keys) : engine_(engine), keys_(keys) {}

    // Runs gpg with exactly these arguments; its standard output only when gpg exits with
    // status 0.
    Result<SecureBytes> run(const std::vector<std::string>& arguments, double timeoutSeconds,
                            std::size_t maximumOutputLength) const;

    // Whether run passes argument on; it refuses the others with invalidArgumentMessage.
    static bool isAcceptableArgument(const std::string& argument);

    // What to report for the messages (standard error) of a gpg whose passphrase prompt gave
    // no passphrase: cancelled, or none could be shown; nullopt for other messages.
    static std::optional<Error> promptFailure(std::string_view messages);
    // The same for a GnuPG error value (source and code) that a status line reported.
    static std::optional<Error> promptFailureOfError(unsigned gnupgError);

private:
    GPGEngine& engine_;
    GPGKeyCache& keys_;
};

} // namespace ondrik
