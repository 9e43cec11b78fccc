/*
 * Decides whether some bytes are exactly one new public key and returns that key as gpg exports
 * it, not the bytes received. The bytes are imported into a temporary home; the key listings from
 * there supply the fingerprint, and gpg's import report must then agree with it. Status lines are
 * first gathered into one ImportStatus, where a single bad line is enough for refusal, and the
 * totals are judged at the end. The same report reader also serves two other expectations, for a
 * revocation certificate and for an update of a revoked key.
 */
#include "lifecycle/GPGPublicKeyImporter.h"

#include "gpgme/GPGOutputFormat.h"
#include "lifecycle/GPGTemporaryHome.h"
#include "platform/AsciiText.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace ondrik {

namespace {

using Fields = GPGOutputFormat::Fields;

constexpr std::string_view armorHeader = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr const char* inputFileName = "input.key";
constexpr std::size_t importResultNumbers = 15;
// Sixteen hexadecimal digits are a 64-bit key ID.
constexpr std::size_t minimumKeyIDLength = 16;
// Version 4 and version 5 keys.
constexpr std::size_t fingerprintLength = 40;
constexpr std::size_t v5FingerprintLength = 64;
// The reason in an IMPORT_OK line is a set of bits, so these two values are bits and can appear
// combined with others.
constexpr std::int64_t secretKeyReason = 0x10;
constexpr std::int64_t newSignaturesReason = 0x04;

// Only the field is converted to upper case; the expected fingerprint must already be, which
// importStatusAccepted takes care of.
bool isFingerprint(std::string_view field, const std::string& expected) {
    return AsciiText::isHexadecimal(field) && AsciiText::upperCased(field) == expected;
}

std::optional<std::int64_t> signedDecimal(std::string_view text) {
    // Accepts one leading plus, so "+5" reads as 5. A minus right after it is refused, as "+-5"
    // would otherwise pass as a negative number.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    return AsciiText::decimalNumber(text);
}

// The order of the fields matters: readImportResult fills them by position, so a field moved or
// inserted here would silently shift the numbers.
struct ImportCounts {
    std::int64_t count = 0;
    std::int64_t noUserID = 0;
    std::int64_t imported = 0;
    std::int64_t unchanged = 0;
    std::int64_t userIDs = 0;
    std::int64_t subkeys = 0;
    std::int64_t signatures = 0;
    std::int64_t revocations = 0;
    std::int64_t secretRead = 0;
    std::int64_t secretImported = 0;
    std::int64_t secretUnchanged = 0;
    std::int64_t skippedNewKeys = 0;
    std::int64_t notImported = 0;
    std::int64_t skippedV3Keys = 0;
};

// What the report has said so far: the reason of each IMPORT_OK line, the totals once they have
// arrived, and whether the expected key was considered before them.
struct ImportStatus {
    std::vector<std::int64_t> reasons;
    std::optional<ImportCounts> counts;
    bool considered = false;
};

bool readImportOk(const Fields& fields, const std::string& expected, ImportStatus& status) {
    if (fields.size() < 4) {
        return false;
    }
    const auto reason = signedDecimal(fields[2]);
    // The secret key bit rules the import out whatever else is set: reason 17 is 0x11 and is
    // refused, while reason 1 passes if the fingerprint fits.
    if (!reason || (*reason & secretKeyReason) != 0 || !isFingerprint(fields[3], expected)) {
        return false;
    }
    status.reasons.push_back(*reason);
    return true;
}

// The fourth number only counts RSA keys for GnuPG versions long gone, so it is skipped.
bool readImportResult(const Fields& fields, ImportStatus& status) {
    // Needs at least 17 fields, two before the numbers and the 15 numbers themselves. A second
    // result line is refused, since two sets of totals could not be told apart.
    if (fields.size() < 2 + importResultNumbers || status.counts) {
        return false;
    }
    std::array<std::int64_t, importResultNumbers> numbers{};
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        const auto number = signedDecimal(fields[2 + index]);
        if (!number) {
            return false;
        }
        numbers[index] = *number;
    }
    // Index 3 is left out, so from unchanged on each field takes the number one place further
    // along than its own position.
    status.counts = ImportCounts{numbers[0],  numbers[1],  numbers[2],  numbers[4], numbers[5],
                                 numbers[6],  numbers[7],  numbers[8],  numbers[9], numbers[10],
                                 numbers[11], numbers[12], numbers[13], numbers[14]};
    return true;
}

// After its report GnuPG 2.4 checks the trust database, considering each ultimately trusted
// key of the keyring again: those lines speak of the keyring, not of what was imported.
bool isTrustCheckFingerprint(std::string_view field) {
    return AsciiText::isHexadecimal(field) &&
           (field.size() == fingerprintLength || field.size() == v5FingerprintLength);
}

bool readKeyConsidered(const Fields& fields, const std::string& expected, ImportStatus& status) {
    if (fields.size() < 3) {
        return false;
    }
    // The totals mark the switch: before them the line must name the expected key, after them a
    // well-formed fingerprint of any key will do and considered stays as it was.
    if (status.counts) {
        return isTrustCheckFingerprint(fields[2]);
    }
    if (!isFingerprint(fields[2], expected)) {
        return false;
    }
    status.considered = true;
    return true;
}

// A key ID is the tail of the fingerprint; shorter ones collide too easily to vouch for it.
bool readImported(const Fields& fields, const std::string& expected) {
    if (fields.size() < 3 || !AsciiText::isHexadecimal(fields[2])) {
        return false;
    }
    const std::string keyID = AsciiText::upperCased(fields[2]);
    // Compares the end of the fingerprint, so a full fingerprint in this field passes as well,
    // while an ID longer than the fingerprint cannot match.
    return keyID.size() >= minimumKeyIDLength && expected.ends_with(keyID);
}

// False when the line alone rules the import out.
bool readStatusLine(const Fields& fields, const std::string& expected, ImportStatus& status) {
    if (fields.size() < 2) {
        return false;
    }
    const std::string_view keyword = fields[1];
    if (keyword == "IMPORT_OK") {
        return readImportOk(fields, expected, status);
    }
    if (keyword == "IMPORT_PROBLEM") {
        return false;
    }
    if (keyword == "IMPORT_RES") {
        return readImportResult(fields, status);
    }
    if (keyword == "KEY_CONSIDERED") {
        return readKeyConsidered(fields, expected, status);
    }
    if (keyword == "IMPORTED") {
        return readImported(fields, expected);
    }
    // Status lines with other keywords have no say in the decision.
    return true;
}

// One public key seen, and nothing secret, unusable or skipped along with it.
bool countsAreClean(const ImportCounts& counts) {
    return counts.count == 1 && counts.noUserID == 0 && counts.secretRead == 0 &&
           counts.secretImported == 0 && counts.secretUnchanged == 0 &&
           counts.skippedNewKeys == 0 && counts.notImported == 0 && counts.skippedV3Keys == 0;
}

// There must be one IMPORT_OK line, and its reason must not be 0, which is what gpg writes when
// the key was already there unchanged.
bool isNewPublicKey(const ImportStatus& status, const ImportCounts& counts) {
    return status.reasons.size() == 1 && status.reasons.front() != 0 && counts.imported == 1 &&
           counts.unchanged == 0;
}

// A bare certificate adds one revocation and nothing else. An IMPORT_OK line may be absent, but if
// there is one its reason must not be 0, because that would mean nothing changed.
bool isRevocationCertificate(const ImportStatus& status, const ImportCounts& counts) {
    return status.considered && counts.imported == 0 && counts.unchanged == 0 &&
           counts.userIDs == 0 && counts.subkeys == 0 && counts.signatures == 0 &&
           counts.revocations == 1 && status.reasons.size() <= 1 &&
           std::ranges::find(status.reasons, 0) == status.reasons.end();
}

// Either the revocation arrived as one new signature, or the key was already revoked.
bool isRevokedKeyUpdate(const ImportStatus& status, const ImportCounts& counts) {
    if (status.reasons.size() != 1 || counts.imported != 0 || counts.userIDs != 0 ||
        counts.subkeys != 0 || counts.revocations != 0) {
        return false;
    }
    // Reason and totals must tell the same story: reason 4 goes with one new signature and no
    // unchanged key, reason 0 with one unchanged key and no new signature. Any other bit, alone or
    // combined, is refused.
    switch (status.reasons.front()) {
    case newSignaturesReason:
        return counts.signatures == 1 && counts.unchanged == 0;
    case 0:
        return counts.unchanged == 1 && counts.signatures == 0;
    default:
        return false;
    }
}

bool meetsExpectation(const ImportStatus& status, ImportExpectation expectation) {
    // Without a result line there are no totals, so a report that breaks off early is refused
    // however good its other lines look.
    if (!status.counts || !countsAreClean(*status.counts)) {
        return false;
    }
    switch (expectation) {
    case ImportExpectation::newPublicKey:
        return isNewPublicKey(status, *status.counts);
    case ImportExpectation::revocationCertificate:
        return isRevocationCertificate(status, *status.counts);
    case ImportExpectation::revokedKeyUpdate:
        return isRevokedKeyUpdate(status, *status.counts);
    }
    return false;
}

// The fingerprint stays empty until the fpr line that follows the pub line has been read.
struct PrimaryRecord {
    std::string validity;
    std::optional<std::string> fingerprint;
};

// Every primary key of a public listing, or nullopt when the listing is not
// one gpg would write for public keys alone.
std::optional<std::vector<PrimaryRecord>> primaryRecordsOf(std::string_view listing) {
    std::vector<PrimaryRecord> records;
    // True between a pub line and its own fpr line. In the sequence pub, fpr, sub, fpr the first
    // fingerprint goes to the primary key and the second, which belongs to the subkey, is ignored.
    bool awaitingFingerprint = false;
    for (const std::string_view line : GPGOutputFormat::lines(listing)) {
        const Fields fields = GPGOutputFormat::colonFields(line);
        const std::string_view type = fields.front();
        if (type == "pub") {
            if (fields.size() < 2) {
                return std::nullopt;
            }
            records.push_back(PrimaryRecord{std::string(fields[1]), std::nullopt});
            awaitingFingerprint = true;
        } else if (type == "fpr" && awaitingFingerprint) {
            // The fingerprint is the tenth field of an fpr line, at index 9.
            if (fields.size() < 10 || !AsciiText::isHexadecimal(fields[9])) {
                return std::nullopt;
            }
            records.back().fingerprint = AsciiText::upperCased(fields[9]);
            awaitingFingerprint = false;
        } else if (type == "sub") {
            // Ends the wait, so a primary key without an fpr line keeps no fingerprint instead of
            // taking that of its subkey.
            awaitingFingerprint = false;
        } else if (type == "sec" || type == "ssb") {
            return std::nullopt;
        }
    }
    return records;
}

Failure invalidKeyFailure() {
    return fail(Error{GPGPublicKeyImporter::errorDomain, GPGPublicKeyImporter::invalidPublicKey,
                      "The data is not exactly one new public key."});
}

Result<SecureBytes> runGPG(const GPGCommandRunner& gpg, const std::string& home,
                           std::initializer_list<std::string> command) {
    // The arguments for the temporary home come before the command, since gpg expects its options
    // ahead of the command's own arguments.
    std::vector<std::string> arguments = GPGOutputFormat::throwAwayHomeArguments(home);
    arguments.insert(arguments.end(), command);
    return GPGOutputFormat::run(gpg, arguments, GPGOutputFormat::offeredKey);
}

std::optional<std::string> newKeyFingerprint(std::string_view status,
                                             std::string_view publicListing,
                                             std::string_view secretListing) {
    if (!Utf8::isValid(status) || !Utf8::isValid(publicListing) || !Utf8::isValid(secretListing)) {
        return std::nullopt;
    }
    // The fingerprint has to come from the listing first, because the import report is then
    // checked against it; both must describe the same key.
    auto fingerprint =
        GPGPublicKeyImporter::primaryKeyFingerprint(publicListing, secretListing, false);
    if (!fingerprint || !GPGPublicKeyImporter::importStatusAccepted(
                            status, *fingerprint, ImportExpectation::newPublicKey)) {
        return std::nullopt;
    }
    return fingerprint;
}

// Trailing white space cannot change what the text begins with, so only the front is trimmed.
bool isArmoredPublicKey(std::string_view exported) {
    if (exported.empty() || exported.size() > GPGOutputFormat::offeredKey.maximumOutputLength ||
        !Utf8::isValid(exported)) {
        return false;
    }
    return GPGOutputFormat::withoutLeadingWhiteSpace(exported).starts_with(armorHeader);
}

Result<SecureBytes> exportNewKey(const GPGCommandRunner& gpg, const std::string& home,
                                 std::span<const std::uint8_t> bytes) {
    // The steps build on each other: the file must exist before the import, and the listings show
    // the new key only after it. A run that fails returns its own error, while output that does
    // not fit becomes the invalid key error.
    if (auto written = GPGTemporaryHome::writePrivateFile(home, inputFileName, bytes); !written) {
        return fail(written.error());
    }
    auto status = runGPG(gpg, home, {"--status-fd", "1", "--import", home + "/" + inputFileName});
    if (!status) {
        return status;
    }
    auto publicListing = runGPG(gpg, home, {"--with-colons", "--fingerprint", "--list-keys"});
    if (!publicListing) {
        return publicListing;
    }
    // Secret keys are listed separately because a public listing alone would not show that the
    // data brought one along.
    auto secretListing =
        runGPG(gpg, home, {"--with-colons", "--fingerprint", "--list-secret-keys"});
    if (!secretListing) {
        return secretListing;
    }
    const auto fingerprint =
        newKeyFingerprint(status->view(), publicListing->view(), secretListing->view());
    if (!fingerprint) {
        return invalidKeyFailure();
    }
    // Without "!": that suffix would export the primary key alone and drop the
    // subkeys, leaving a key that cannot encrypt. The home holds this one key only.
    auto exported = runGPG(gpg, home, {"--armor", "--export", *fingerprint});
    // A successful run is not enough, as the output must also be text that begins with the public
    // key header. A failed export skips this check and is returned as it is.
    if (exported && !isArmoredPublicKey(exported->view())) {
        return invalidKeyFailure();
    }
    return exported;
}

} // namespace

bool GPGPublicKeyImporter::importStatusAccepted(std::string_view statusText,
                                                std::string_view expectedFingerprint,
                                                ImportExpectation expectation) {
    // Refuses an unusable expected value before any line is compared with it.
    if (!AsciiText::isHexadecimal(expectedFingerprint)) {
        return false;
    }
    const std::string expected = AsciiText::upperCased(expectedFingerprint);
    ImportStatus status;
    for (const std::string_view line : GPGOutputFormat::lines(statusText)) {
        const auto fields = GPGOutputFormat::statusFields(line);
        // Lines that are not status lines give no fields and are skipped; the first status line
        // that fails its check ends the reading.
        if (fields && !readStatusLine(*fields, expected, status)) {
            return false;
        }
    }
    return meetsExpectation(status, expectation);
}

bool GPGPublicKeyImporter::listingHasSecretKeys(std::string_view listing) {
    return std::ranges::any_of(GPGOutputFormat::lines(listing), [](std::string_view line) {
        // The record type is the text before the first colon, so "sec:u:" gives "sec". A line
        // without a colon is compared whole.
        const std::string_view type = line.substr(0, line.find(':'));
        return type == "sec" || type == "ssb";
    });
}

std::optional<std::string>
GPGPublicKeyImporter::primaryKeyFingerprint(std::string_view publicListing,
                                            std::string_view secretListing, bool requireRevoked) {
    if (listingHasSecretKeys(secretListing)) {
        return std::nullopt;
    }
    auto records = primaryRecordsOf(publicListing);
    // An empty listing and one with two primary keys are both refused, so front below has exactly
    // one record to refer to.
    if (!records || records->size() != 1) {
        return std::nullopt;
    }
    PrimaryRecord& only = records->front();
    // Validity "r" is how gpg marks a revoked key in its colon listing. Without requireRevoked the
    // validity is not looked at.
    if (requireRevoked && only.validity != "r") {
        return std::nullopt;
    }
    // Still empty if the listing had no fpr line for this key, so callers must test the result.
    return std::move(only.fingerprint);
}

Result<SecureBytes> GPGPublicKeyImporter::validate(const GPGCommandRunner& gpg,
                                                   std::span<const std::uint8_t> bytes) {
    // Refuses empty and oversized input before a temporary home is made or gpg is started.
    if (bytes.empty() || bytes.size() > maximumKeyLength) {
        return invalidKeyFailure();
    }
    auto home = GPGTemporaryHome::create();
    if (!home) {
        return fail(std::move(home).error());
    }
    // The home must outlive this call, since the input file and each gpg run inside it use its
    // path.
    return exportNewKey(gpg, home->path(), bytes);
}

} // namespace ondrik
