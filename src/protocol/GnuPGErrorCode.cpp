#include "protocol/GnuPGErrorCode.h"

#include <algorithm>
#include <array>
#include <gpg-error.h>
#include <iterator>

namespace ondrik::GnuPGErrorCode {

namespace {

struct Named {
    unsigned code;
    std::string_view name;
};

// Read from the installed gpg-error.h when the project is configured, so the names are the ones
// of the libgpg-error the connector runs with.
// A plain array: deducing a std::array of this many elements goes past clang's nesting limit.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays)
constexpr Named names[] = {
#include "GnuPGErrorNames.inc"
};

using Code = ConnectorErrorCode;

struct GnuPGCause {
    unsigned gnupgCode;
    Code code;
};

constexpr std::array<GnuPGCause, 13> gnupgCauses{{
    {GPG_ERR_NO_PUBKEY, Code::keyNotFound},
    {GPG_ERR_UNUSABLE_PUBKEY, Code::keyUnusable},
    {GPG_ERR_UNUSABLE_SECKEY, Code::keyUnusable},
    {GPG_ERR_WRONG_KEY_USAGE, Code::keyUnusable},
    {GPG_ERR_KEY_EXPIRED, Code::keyUnusable},
    {GPG_ERR_CERT_REVOKED, Code::keyUnusable},
    {GPG_ERR_NO_SECKEY, Code::noSecretKey},
    {GPG_ERR_BAD_PASSPHRASE, Code::badPassphrase},
    {GPG_ERR_CANCELED, Code::passphrasePromptCancelled},
    {GPG_ERR_FULLY_CANCELED, Code::passphrasePromptCancelled},
    {GPG_ERR_NO_PIN_ENTRY, Code::passphrasePromptUnavailable},
    {GPG_ERR_PIN_ENTRY, Code::passphrasePromptUnavailable},
    {GPG_ERR_ENOTTY, Code::passphrasePromptUnavailable},
}};

} // namespace

std::optional<std::string_view> nameOf(unsigned gnupgCode) {
    const auto found = std::ranges::find(names, gnupgCode, &Named::code);
    if (found == std::end(names)) {
        return std::nullopt;
    }
    return found->name;
}

std::optional<unsigned> named(std::string_view name) {
    const auto found = std::ranges::find(names, name, &Named::name);
    if (found == std::end(names)) {
        return std::nullopt;
    }
    return found->code;
}

ConnectorErrorCode causeOf(unsigned gnupgCode) {
    const auto found = std::ranges::find(gnupgCauses, gnupgCode, &GnuPGCause::gnupgCode);
    return found == gnupgCauses.end() ? Code::gnupgFailed : found->code;
}

} // namespace ondrik::GnuPGErrorCode
