/*
 * Turns an accepted key change into gpg commands and reads the key back afterwards. A revocation
 * certificate takes a path of its own through an import policy; the other changes are looked up in
 * a table of routines that check their parameters and start gpg. Changes made by quick commands
 * are judged by whether the run succeeded, while the passphrase change is also judged by gpg's
 * status lines. The key is then located again by fingerprint, so the result shows the keyring and
 * not the request.
 */
#include "lifecycle/GPGKeyEditor.h"

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGOutputFormat.h"
#include "lifecycle/GPGRevocationImportPolicy.h"
#include "lifecycle/GPGSystemLifecycleService.h"
#include "platform/UnicodeText.h"
#include "protocol/ConnectorError.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace ondrik {

namespace {

// chrono's year_month_day holds years up to 32767, which this keeps well clear of.
constexpr double calendarLimitSeconds = 900'000'000'000;
// Ten characters are four for the year, two each for month and day, and two hyphens.
constexpr std::size_t isoDateLength = 10;

ConnectorError refused(const char* message) {
    return ConnectorError::invalidRequest(message);
}

// gpg exits 0 from some key edits it did not finish, so those are judged by their status.
Failure notCompleted() {
    return fail(ConnectorErrorCodes::withCode(
        Error{GPGMEHelper::errorDomain, 5, "GnuPG did not complete the requested key operation."},
        ConnectorErrorCode::gnupgFailed));
}

// The user's gpg with these arguments, within the time and output a key change may take.
Result<SecureBytes> runGPG(const GPGSystemLifecycleService& service,
                           const std::vector<std::string>& arguments) {
    GPGMEHelper* gnupg = service.gnupg();
    // The service may have no gpg to offer, which is reported as an unavailable engine before any
    // command is started.
    if (gnupg == nullptr) {
        return fail(GPGMEHelper::unavailableEngineError());
    }
    return GPGOutputFormat::run(gnupg->runner(), arguments, GPGOutputFormat::keyChange);
}

// For the edits that take one argument after the fingerprint. With --batch and --yes gpg asks no
// questions of its own, and --no-auto-key-locate keeps it from looking for keys elsewhere. The
// output is dropped; only a failed run counts.
Result<void> runQuickEdit(const GPGSystemLifecycleService& service, const char* command,
                          const std::string& fingerprint, const std::string& argument) {
    auto output = runGPG(
        service, {"--batch", "--yes", "--no-auto-key-locate", command, fingerprint, argument});
    if (!output) {
        return fail(std::move(output).error());
    }
    return {};
}

std::string zeroPadded(unsigned value, std::size_t width) {
    // Pads on the left and never cuts: 7 at width 2 gives "07", while 10000 at width 4 stays five
    // digits long.
    std::string text = std::to_string(value);
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

// gpg takes a bare date as that day in UTC.
std::optional<std::string> expirationDay(const ConnectorDate& date) {
    const double seconds = std::floor(date.unixTime());
    // Written as a negated comparison so that a time that is not a number is refused too, before
    // the cast to an integer, which would be undefined for it.
    if (!(std::abs(seconds) < calendarLimitSeconds)) {
        return std::nullopt;
    }
    // Rounds down also before 1970: second 86399 falls on 1970-01-01 and second -1 on 1969-12-31,
    // where plain truncation would give 1970-01-01 again.
    const auto day = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))));
    const std::chrono::year_month_day calendar(day);
    const int year = static_cast<int>(calendar.year());
    const std::string yearText = year < 0 ? "-" + zeroPadded(static_cast<unsigned>(-year), 4)
                                          : zeroPadded(static_cast<unsigned>(year), 4);
    std::string text = yearText + "-" + zeroPadded(static_cast<unsigned>(calendar.month()), 2) +
                       "-" + zeroPadded(static_cast<unsigned>(calendar.day()), 2);
    // Leaves only the years 0 to 9999. Year 10000 has a fifth digit and a negative year a sign, so
    // both texts are 11 characters long and are refused.
    if (text.size() != isoDateLength) {
        return std::nullopt;
    }
    return text;
}

// Subkeys that end at the same moment as the primary key, not revoked: extending the key must
// not leave its encryption subkey ending on the old date. A subkey's own expiration stays.
std::vector<std::string> subkeysExpiringWithPrimary(const GPGMEKeyInfo& key) {
    std::vector<std::string> fingerprints;
    for (const GPGMESubkeyInfo& subkey : key.subkeys) {
        // An empty fingerprint is skipped because the result becomes gpg arguments, where each
        // entry must name a subkey.
        if (!subkey.isRevoked && !subkey.fingerprint.empty() &&
            subkey.expirationDate == key.expirationDate) {
            fingerprints.push_back(subkey.fingerprint);
        }
    }
    return fingerprints;
}

Result<void> changeExpiration(const GPGSystemLifecycleService& service,
                              const GPGConnectorLifecycleRequest& change,
                              const std::string& fingerprint) {
    // gpg reads "0" as no expiration, so a change without a date removes the one the key has.
    std::string expiry = "0";
    if (const auto& expiresAt = change.parameters.expiresAt) {
        auto day = expirationDay(*expiresAt);
        if (!day) {
            return refused("Invalid expiration date");
        }
        expiry = std::move(*day);
    }
    // The key is read before the first edit. Afterwards the primary key would carry its new date,
    // and the subkeys that shared the old one could no longer be recognised.
    const auto key = service.locateSecretKey(fingerprint);
    if (!key) {
        return fail(key.error());
    }
    if (auto changed = runQuickEdit(service, "--quick-set-expire", fingerprint, expiry); !changed) {
        return changed;
    }
    const std::vector<std::string> subkeys = subkeysExpiringWithPrimary(*key);
    // With no subkeys to follow, the second command must not run: without subkey fingerprints it
    // would just set the primary key's date again.
    if (subkeys.empty()) {
        return {};
    }
    // Given subkey fingerprints, gpg changes those subkeys and leaves the primary key alone.
    std::vector<std::string> arguments{
        "--batch", "--yes", "--no-auto-key-locate", "--quick-set-expire", fingerprint, expiry};
    arguments.insert(arguments.end(), subkeys.begin(), subkeys.end());
    if (auto output = runGPG(service, arguments); !output) {
        return fail(std::move(output).error());
    }
    return {};
}

Result<void> addUserID(const GPGSystemLifecycleService& service,
                       const GPGConnectorLifecycleRequest& change, const std::string& fingerprint) {
    const GPGConnectorLifecycleParameters& parameters = change.parameters;
    // Both checks must come before newUserID, which reads the name and the email without testing
    // that they are there.
    if (!parameters.name) {
        return refused("Missing identity name");
    }
    if (!parameters.email) {
        return refused("Missing identity email");
    }
    return runQuickEdit(service, "--quick-add-uid", fingerprint,
                        GPGKeyEditor::newUserID(parameters));
}

Result<void> revokeUserID(const GPGSystemLifecycleService& service,
                          const GPGConnectorLifecycleRequest& change,
                          const std::string& fingerprint) {
    // The user ID is passed on exactly as received, without the trimming that newUserID does for a
    // new one.
    if (!change.parameters.userID) {
        return refused("Missing user ID");
    }
    return runQuickEdit(service, "--quick-revoke-uid", fingerprint, *change.parameters.userID);
}

// No --batch: the agent asks for the old and the new passphrase through pinentry.
Result<void> changePassphrase(const GPGSystemLifecycleService& service,
                              const GPGConnectorLifecycleRequest&, const std::string& fingerprint) {
    // Status lines go to descriptor 1, standard output, because the text of this run is read below
    // to learn how the change ended.
    auto output = runGPG(
        service, {"--no-auto-key-locate", "--status-fd", "1", "--change-passphrase", fingerprint});
    if (!output) {
        return fail(std::move(output).error());
    }
    // gpg exits 0 from a cancelled change too; its status line names why.
    if (!GPGKeyEditor::passphraseChangeSucceeded(output->view())) {
        const auto error = GPGKeyEditor::passphraseChangeError(output->view());
        // An error that stands for a failed prompt gets its own, more precise failure. A missing
        // status error, or one that says nothing about the prompt, ends in the general message.
        if (auto prompt = error ? GPGCommandRunner::promptFailureOfError(*error) : std::nullopt) {
            return fail(std::move(*prompt));
        }
        return notCompleted();
    }
    return {};
}

using KeyChange = Result<void> (*)(const GPGSystemLifecycleService&,
                                   const GPGConnectorLifecycleRequest&, const std::string&);

// A new change needs a routine and a row here. The revocation certificate has no row because apply
// sends it elsewhere before this table is searched.
constexpr std::array<std::pair<ConnectorOperation, KeyChange>, 4> keyChanges{{
    {ConnectorOperation::changeExpiration, changeExpiration},
    {ConnectorOperation::addUserID, addUserID},
    {ConnectorOperation::revokeUserID, revokeUserID},
    {ConnectorOperation::changePassphrase, changePassphrase},
}};

Result<void> runKeyChange(const GPGSystemLifecycleService& service,
                          const GPGConnectorLifecycleRequest& change,
                          std::optional<ConnectorOperation> operation,
                          const std::string& fingerprint) {
    for (const auto& [changed, run] : keyChanges) {
        // An unknown operation name arrives as nullopt, which equals no row, so it falls through
        // to the refusal just like a known operation without a row.
        if (changed == operation) {
            return run(service, change, fingerprint);
        }
    }
    return refused("Unsupported lifecycle operation");
}

Result<GPGMEKeyInfo> changeKey(const GPGSystemLifecycleService& service,
                               const GPGConnectorLifecycleRequest& change,
                               std::optional<ConnectorOperation> operation,
                               const std::string& fingerprint) {
    // The key is read back only after a successful change, so an error from the change itself is
    // not hidden by a later lookup.
    if (auto changed = runKeyChange(service, change, operation, fingerprint); !changed) {
        return fail(changed.error());
    }
    return service.locateSecretKey(fingerprint);
}

// Only the checked export of the revoked key reaches the keyring, never the certificate itself.
Result<GPGMEKeyInfo> applyRevocationCertificate(const GPGSystemLifecycleService& service,
                                                const GPGConnectorLifecycleRequest& change,
                                                const std::string& fingerprint) {
    if (!change.data) {
        return refused("Missing revocation certificate");
    }
    GPGMEHelper* gnupg = service.gnupg();
    if (gnupg == nullptr) {
        return fail(GPGMEHelper::unavailableEngineError());
    }
    // The certificate is checked against the expected fingerprint first, and what comes back is
    // the revoked key. That result, not change.data, is what the import below receives.
    auto revoked = GPGRevocationImportPolicy::checkRevocationCertificate(
        *gnupg, change.data->span(), fingerprint);
    if (!revoked) {
        return fail(std::move(revoked).error());
    }
    if (auto imported = GPGRevocationImportPolicy::importRevokedPublicKey(
            gnupg->runner(), revoked->span(), fingerprint);
        !imported) {
        return fail(imported.error());
    }
    auto key = service.locateSecretKey(fingerprint);
    // A successful import is not taken as proof: the key read back must be marked as revoked. If
    // the lookup itself failed, its own error is returned instead.
    if (key && !key->isRevoked) {
        return ConnectorError::invalidResponse();
    }
    return key;
}

} // namespace

Result<GPGMEKeyInfo> GPGKeyEditor::apply(const GPGSystemLifecycleService& service,
                                         const GPGConnectorLifecycleRequest& change,
                                         std::string_view operation,
                                         const std::string& fingerprint) {
    const auto known = ConnectorOperations::named(operation);
    return known == ConnectorOperation::applyRevocationCertificate
               ? applyRevocationCertificate(service, change, fingerprint)
               : changeKey(service, change, known, fingerprint);
}

std::string GPGKeyEditor::newUserID(const GPGConnectorLifecycleParameters& parameters) {
    // The white space around each part is trimmed and the email put in angle brackets, so a name
    // of "  Test " contributes "Test" and a single space before the bracket.
    return std::string(UnicodeText::trimmedWhiteSpace(*parameters.name)) + " <" +
           std::string(UnicodeText::trimmedWhiteSpace(*parameters.email)) + ">";
}

std::optional<unsigned> GPGKeyEditor::passphraseChangeError(std::string_view statusText) {
    for (const std::string_view line : GPGOutputFormat::lines(statusText)) {
        const auto fields = GPGOutputFormat::statusFields(line);
        // Four fields are needed because the keyword is at index 1 and the error code at index 3;
        // shorter lines carry no code.
        if (!fields || fields->size() < 4 ||
            ((*fields)[1] != "ERROR" && (*fields)[1] != "FAILURE")) {
            continue;
        }
        unsigned error = 0;
        const std::string_view code = (*fields)[3];
        // The number must use up the whole field: "12x" stops at the x, so that line is passed
        // over and the search goes on.
        if (std::from_chars(code.data(), code.data() + code.size(), error).ptr ==
            code.data() + code.size()) {
            return error;
        }
    }
    return std::nullopt;
}

// A cancelled pinentry still lets gpg exit 0 here; only SUCCESS without any error counts.
bool GPGKeyEditor::passphraseChangeSucceeded(std::string_view statusText) {
    bool succeeded = false;
    for (const std::string_view line : GPGOutputFormat::lines(statusText)) {
        const auto fields = GPGOutputFormat::statusFields(line);
        if (!fields || fields->size() < 2) {
            continue;
        }
        const std::string_view keyword = (*fields)[1];
        if (keyword == "ERROR" || keyword == "FAILURE") {
            // Ends at once, even after a SUCCESS line, and the loop does not stop at SUCCESS
            // either, so an error counts wherever it stands in the report.
            return false;
        }
        succeeded = succeeded || (fields->size() == 3 && keyword == "SUCCESS" &&
                                  (*fields)[2] == "keyedit.passwd");
    }
    return succeeded;
}

} // namespace ondrik
