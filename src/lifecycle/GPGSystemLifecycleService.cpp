/*
 * Decides whether a requested change to a system-GPG key may go ahead, freezes it into a binding,
 * and later carries it out. makeBinding tests in order that the operation is offered, that the key
 * text names a single usable secret key, and that the parameters fit the operation; the first
 * failure is the answer. perform then works from the binding and confirms that the key it gets
 * back is the bound one. What is offered is settled at construction, and the time comes from an
 * injected clock.
 */
#include "lifecycle/GPGSystemLifecycleService.h"

#include "gpgme/GPGMEHelper.h"
#include "lifecycle/GPGKeyEditor.h"
#include "platform/AsciiText.h"
#include "platform/UnicodeText.h"
#include "protocol/ConnectorError.h"
#include "protocol/UserIDRules.h"

#include <algorithm>
#include <array>
#include <sodium.h>
#include <utility>
#include <vector>

namespace ondrik {

namespace {

using std::chrono::system_clock;

// Counted in hex digits after normalization, where a long key ID has 16.
constexpr std::size_t minimumKeyNameLength = 16;
constexpr std::size_t maximumExplanationCharacters = 512;
constexpr std::size_t maximumCertificateBytes = 1'048'576;
constexpr double minimumExpirationLeadSeconds = 60;
constexpr double maximumExpirationLeadSeconds = 1'581'120'000;
constexpr std::size_t maximumUserIDBytes = 1'024;

ConnectorError refused(const char* message) {
    return ConnectorError::invalidRequest(message);
}

// A long key ID written with a leading "0x" keeps its 0, so a suffix may lie either way round.
bool identifierMatches(std::string_view identifier, const std::string& wanted) {
    const std::string normalized = GPGSystemLifecycleService::normalizedKeySpec(identifier);
    if (normalized == wanted) {
        return true;
    }
    // "0x89ABCDEF01234567" normalizes to the 17 digits "089ABCDEF01234567", which still ends with
    // the 16-digit key ID "89ABCDEF01234567". A full fingerprint matches its key ID the same way.
    // The length test on both sides keeps a short fragment from matching by its last digits.
    return normalized.size() >= minimumKeyNameLength && wanted.size() >= minimumKeyNameLength &&
           (normalized.ends_with(wanted) || wanted.ends_with(normalized));
}

double unixSeconds(system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

GPGConnectorLifecycleCapabilities installedCapabilities(GPGMEHelper* gnupg) {
    GPGConnectorLifecycleCapabilities flags;
    if (gnupg == nullptr || !gnupg->isGPGMEAvailable() || !gnupg->engine().executablePath()) {
        return flags;
    }
    GPGEngine& engine = gnupg->engine();
    // Applying a certificate needs only gpg's plain import, so no option is probed for it as for
    // the other changes.
    flags.canApplyRevocationCertificate = true;
    flags.canChangeExpiration = engine.supportsOption("--quick-set-expire");
    // One flag covers both adding and revoking, so an engine with just one of the two options does
    // not get it.
    flags.canManageUserIDs =
        engine.supportsOption("--quick-add-uid") && engine.supportsOption("--quick-revoke-uid");
    flags.canChangePassphrase = engine.supportsOption("--change-passphrase");
    return flags;
}

// Holds references into the running makeBinding call, so a context must not be kept beyond it.
struct ParameterContext {
    const GPGConnectorLifecycleRequest& change;
    const GPGMEKeyInfo& key;
    const GPGSystemLifecycleService::Clock& now;
};

Result<void> checkCertificateSize(const ParameterContext& context) {
    const auto& data = context.change.data;
    if (!data || data->empty() || data->size() > maximumCertificateBytes) {
        return refused("Invalid revocation certificate size");
    }
    return {};
}

Result<void> checkExpiration(const ParameterContext& context) {
    const auto& expiresAt = context.change.parameters.expiresAt;
    if (!expiresAt) {
        return {};
    }
    // The clock is read once so that both bounds refer to the same moment. With now at
    // 1'000'000'000, a request for 1'000'000'060 is refused and 1'000'000'061 passes;
    // 2'581'120'000 is refused as well, since both bounds are exclusive.
    const double now = unixSeconds(context.now());
    const double requested = expiresAt->unixTime();
    // Written so that NaN fails both bounds.
    if (!(requested > now + minimumExpirationLeadSeconds &&
          requested < now + maximumExpirationLeadSeconds)) {
        return refused("The expiration date is outside the supported range");
    }
    // An equal date is refused too, because it extends nothing. A key without an expiration date
    // skips this test and takes any date in the range.
    const auto& current = context.key.expirationDate;
    if (current && !(requested > unixSeconds(*current))) {
        return refused("The new expiration must extend the current expiration");
    }
    return {};
}

// Refused with the runner's own message before a token exists, so the user never confirms a
// change that gpg would not be given.
Result<void> checkGPGArgument(const std::string& argument) {
    if (!GPGCommandRunner::isAcceptableArgument(argument)) {
        return refused(GPGCommandRunner::invalidArgumentMessage);
    }
    return {};
}

Result<void> checkNewIdentity(const ParameterContext& context) {
    const auto& parameters = context.change.parameters;
    if (!parameters.name) {
        return refused("Missing identity name");
    }
    if (!parameters.email) {
        return refused("Missing identity email");
    }
    if (!GPGSystemLifecycleService::isValidIdentityName(
            UnicodeText::trimmedWhiteSpace(*parameters.name)) ||
        !GPGSystemLifecycleService::isValidIdentityEmail(
            UnicodeText::trimmedWhiteSpace(*parameters.email))) {
        return refused("The identity is invalid");
    }
    // The parts can be valid and their combination still unacceptable to the runner, so the
    // assembled user ID is tested as well.
    return checkGPGArgument(GPGKeyEditor::newUserID(parameters));
}

// The last user ID stays, so the key never ends up without an identity.
Result<void> checkRevokedUserID(const ParameterContext& context) {
    const auto& userID = context.change.parameters.userID;
    if (!userID) {
        return refused("Missing user ID");
    }
    const auto& userIDs = context.key.userIDs;
    // The text must equal exactly one of the key's user IDs. With "A" and "B" on the key, "A" may
    // be revoked; with "A" alone it is the last one, and with "A" twice the choice would be
    // ambiguous.
    const bool revocable = userID->size() <= maximumUserIDBytes &&
                           userID->find_first_of("\n\r") == std::string::npos &&
                           std::ranges::count(userIDs, *userID) == 1 && userIDs.size() > 1;
    if (!revocable) {
        return refused("The selected user ID cannot be revoked");
    }
    return checkGPGArgument(*userID);
}

// A passphrase in the request would have passed through Ondrik; only pinentry may see it.
Result<void> checkNoPassphraseData(const ParameterContext& context) {
    if (context.change.data) {
        return refused("Passphrases must be entered only in GnuPG pinentry");
    }
    return {};
}

using ParameterCheck = Result<void> (*)(const ParameterContext&);

// checkParameters takes the first row whose operation matches. A new operation needs a row here
// and a larger array size, or it is refused as unsupported.
constexpr std::array<std::pair<ConnectorOperation, ParameterCheck>, 5> parameterChecks{{
    {ConnectorOperation::applyRevocationCertificate, checkCertificateSize},
    {ConnectorOperation::changeExpiration, checkExpiration},
    {ConnectorOperation::addUserID, checkNewIdentity},
    {ConnectorOperation::revokeUserID, checkRevokedUserID},
    {ConnectorOperation::changePassphrase, checkNoPassphraseData},
}};

Result<void> checkExplanation(const std::optional<std::string>& explanation) {
    if (!explanation) {
        return {};
    }
    const auto characters = UnicodeText::graphemeClusterCount(*explanation);
    // Text that cannot be counted is refused like text that is too long. The count is in grapheme
    // clusters, so an accented letter built from two code points counts once.
    if (!characters || *characters > maximumExplanationCharacters) {
        return refused("Explanation is too long");
    }
    return {};
}

Result<void> checkParameters(const ParameterContext& context) {
    if (auto explained = checkExplanation(context.change.parameters.explanation); !explained) {
        return explained;
    }
    const auto operation = ConnectorOperations::named(context.change.operation);
    for (const auto& [checked, check] : parameterChecks) {
        if (checked == operation) {
            return check(context);
        }
    }
    return refused("Unsupported lifecycle operation");
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// The fingerprint comes from the key that was found, not from the request, so a request naming
// only a key ID is still bound to the full fingerprint. The payload enters as a digest, and only
// if there is one.
GPGConnectorMutationBinding bindingFor(const GPGConnectorLifecycleRequest& change,
                                       const GPGMEKeyInfo& key) {
    GPGConnectorMutationBinding binding;
    binding.operation = change.operation;
    binding.fingerprint = AsciiText::upperCased(key.fingerprint);
    if (change.data) {
        binding.payloadDigest = sha256(change.data->span());
    }
    binding.parameters = change.parameters;
    return binding;
}

bool sameFingerprint(std::string_view left, std::string_view right) {
    return AsciiText::upperCased(left) == AsciiText::upperCased(right);
}

} // namespace

// The engine is probed once, here, so later changes to the installed gpg do not alter the offered
// operations. A null helper is allowed and leaves the capabilities at their defaults.
GPGSystemLifecycleService::GPGSystemLifecycleService(const std::shared_ptr<GPGMEHelper>& gnupg)
    : GPGSystemLifecycleService(gnupg, installedCapabilities(gnupg.get()),
                                [] { return system_clock::now(); }) {}

// names_ is computed from the member capabilities_, not the parameter, so capabilities_ has to be
// declared before it. An empty clock is replaced by the system clock, which lets checkExpiration
// call it without a test.
GPGSystemLifecycleService::GPGSystemLifecycleService(std::shared_ptr<GPGMEHelper> gnupg,
                                                     GPGConnectorLifecycleCapabilities capabilities,
                                                     Clock now)
    : gnupg_(std::move(gnupg)), capabilities_(capabilities),
      names_(ProtocolVersions::lifecycleCapabilityNames(capabilities_)),
      now_(now ? std::move(now) : Clock([] { return system_clock::now(); })) {}

// Drops whatever is not a hex digit, so spaces and the x of a prefix vanish but the prefix's 0
// stays: "0xab cd" gives "0ABCD". Text without hex digits gives an empty string.
std::string GPGSystemLifecycleService::normalizedKeySpec(std::string_view text) {
    std::string digits;
    for (const char character : text) {
        if (AsciiText::isHexDigit(character)) {
            digits.push_back(AsciiText::upper(character));
        }
    }
    return digits;
}

bool GPGSystemLifecycleService::keyMatchesSpec(const GPGMEKeyInfo& key,
                                               const std::string& normalizedSpec) {
    if (identifierMatches(key.fingerprint, normalizedSpec) ||
        identifierMatches(key.keyID, normalizedSpec)) {
        return true;
    }
    return key.keyIdentifiers &&
           std::ranges::any_of(*key.keyIdentifiers, [&](const std::string& identifier) {
               return identifierMatches(identifier, normalizedSpec);
           });
}

Result<GPGMEKeyInfo> GPGSystemLifecycleService::locateSecretKey(const std::string& keyText) const {
    const std::string wanted = normalizedKeySpec(keyText);
    // Measured after normalization, so separators do not count. "0x89ABCDEF" leaves 9 digits and
    // is refused before the keyring is listed.
    if (wanted.size() < minimumKeyNameLength) {
        return refused("A long key ID or full fingerprint is required");
    }
    if (!gnupg_) {
        return fail(GPGMEHelper::unavailableEngineError());
    }
    auto keys = gnupg_->listSecretKeys();
    if (!keys) {
        return fail(std::move(keys).error());
    }
    // The loop does not stop at the first match, because a second one makes the request ambiguous.
    std::vector<GPGMEKeyInfo> matches;
    for (GPGMEKeyInfo& key : *keys) {
        if (keyMatchesSpec(key, wanted)) {
            matches.push_back(std::move(key));
        }
    }
    // No match, several matches and a match without a fingerprint share one error code. The size
    // is tested first, since front() on an empty vector is undefined.
    if (matches.size() != 1 || matches.front().fingerprint.empty()) {
        return fail(ConnectorErrorCodes::withCode(
            refused("The system-GPG private key was not found unambiguously").toError(),
            ConnectorErrorCode::keyNotFound));
    }
    return std::move(matches.front());
}

Result<GPGConnectorMutationBinding>
GPGSystemLifecycleService::makeBinding(const GPGConnectorLifecycleRequest& change) const {
    if (!names_.contains(ProtocolVersions::capabilityNameForOperation(change.operation))) {
        return refused(notGrantedMessage);
    }
    if (!change.fingerprint) {
        return refused("Missing fingerprint");
    }
    auto key = locateSecretKey(*change.fingerprint);
    if (!key) {
        return fail(std::move(key).error());
    }
    // The expiration date plays no part here; checkExpiration compares the requested date with it.
    if (key->isRevoked || key->isInvalid || key->isDisabled) {
        return fail(ConnectorErrorCodes::withCode(
            refused("The selected system-GPG key cannot be modified").toError(),
            ConnectorErrorCode::keyUnusable));
    }
    if (auto checked = checkParameters(ParameterContext{change, *key, now_}); !checked) {
        return fail(checked.error());
    }
    return bindingFor(change, *key);
}

// Operation and fingerprint are taken from the binding, not from the change, so binding has to be
// the one makeBinding produced for this change.
Result<GPGMEKeyInfo>
GPGSystemLifecycleService::perform(const GPGConnectorLifecycleRequest& change,
                                   const GPGConnectorMutationBinding& binding) const {
    const std::string& fingerprint = binding.fingerprint;
    auto key = GPGKeyEditor::apply(*this, change, binding.operation, fingerprint);
    if (!key) {
        return key;
    }
    // The edit has already run at this point; a different fingerprint means the answer describes
    // another key and cannot be returned as the result.
    if (!sameFingerprint(key->fingerprint, fingerprint)) {
        return ConnectorError::invalidResponse();
    }
    return key;
}

// Brackets and parentheses would blur where gpg's "Name (Comment) <email>" parts begin.
bool GPGSystemLifecycleService::isValidIdentityName(std::string_view name) {
    return UserIDRules::isValidName(name);
}

bool GPGSystemLifecycleService::isValidIdentityEmail(std::string_view email) {
    return UserIDRules::isValidEmail(email);
}

} // namespace ondrik
