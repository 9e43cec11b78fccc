/*
 * Checks that the connector's own codes and GnuPG's numeric codes each convert to a name and back,
 * and that a GnuPG code leads to the cause the connector reports for it. The first test walks the
 * whole table of causes, the second sends a cause through an Error and reads it out again, and the
 * third runs a list of GnuPG codes through cause, name and lookup.
 */
#include "protocol/ConnectorErrorCode.h"

#include "protocol/GnuPGErrorCode.h"

#include <gpg-error.h>
#include <gtest/gtest.h>
#include <set>

namespace ondrik {
namespace {

TEST(ConnectorErrorCodeTest, EveryCodeHasOneNameThatReadsBackAsItself) {
    std::set<std::string_view> names;
    for (const ConnectorErrorCodeInfo& info : ConnectorErrorCodes::all()) {
        SCOPED_TRACE(info.name);
        EXPECT_TRUE(info.name.starts_with("connector.error."));
        EXPECT_FALSE(info.meaning.empty());
        // insert gives false in second for a name already in the set, so two codes sharing one
        // name fail here.
        EXPECT_TRUE(names.insert(info.name).second);
        EXPECT_EQ(ConnectorErrorCodes::nameOf(info.code), info.name);
        EXPECT_EQ(ConnectorErrorCodes::named(info.name), info.code);
    }
    // Lookup is by exact case, since the real name ends in key_not_found. An unknown name gives
    // nullopt, not a fallback cause.
    EXPECT_EQ(ConnectorErrorCodes::named("connector.error.KEY_NOT_FOUND"), std::nullopt);
    EXPECT_EQ(ConnectorErrorCodes::named(""), std::nullopt);
}

TEST(ConnectorErrorCodeTest, AnErrorWithoutACauseCountsAsAGnuPGFailure) {
    EXPECT_EQ(ConnectorErrorCodes::of(Error{"Other", 1, "x"}), ConnectorErrorCode::gnupgFailed);
    const Error coded =
        ConnectorErrorCodes::withCode(Error{"Other", 1, "x"}, ConnectorErrorCode::keyNotFound);
    EXPECT_EQ(coded.errorCode, "connector.error.key_not_found");
    EXPECT_EQ(ConnectorErrorCodes::of(coded), ConnectorErrorCode::keyNotFound);
}

TEST(ConnectorErrorCodeTest, GnuPGsCodesMapToCausesAndKeepTheirOwnNames) {
    struct Case {
        unsigned gnupg;
        ConnectorErrorCode cause;
        const char* name;
    };
    // Two codes, GPG_ERR_NO_PIN_ENTRY and GPG_ERR_ENOTTY, share one cause, so a cause cannot be
    // turned back into its GnuPG code; only the names are reversible.
    const Case cases[] = {
        {GPG_ERR_UNUSABLE_PUBKEY, ConnectorErrorCode::keyUnusable, "GPG_ERR_UNUSABLE_PUBKEY"},
        {GPG_ERR_NO_SECKEY, ConnectorErrorCode::noSecretKey, "GPG_ERR_NO_SECKEY"},
        {GPG_ERR_BAD_PASSPHRASE, ConnectorErrorCode::badPassphrase, "GPG_ERR_BAD_PASSPHRASE"},
        {GPG_ERR_CANCELED, ConnectorErrorCode::passphrasePromptCancelled, "GPG_ERR_CANCELED"},
        {GPG_ERR_NO_PIN_ENTRY, ConnectorErrorCode::passphrasePromptUnavailable,
         "GPG_ERR_NO_PIN_ENTRY"},
        {GPG_ERR_ENOTTY, ConnectorErrorCode::passphrasePromptUnavailable, "GPG_ERR_ENOTTY"},
        {GPG_ERR_NO_DATA, ConnectorErrorCode::gnupgFailed, "GPG_ERR_NO_DATA"},
        {GPG_ERR_BAD_SIGNATURE, ConnectorErrorCode::gnupgFailed, "GPG_ERR_BAD_SIGNATURE"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(GnuPGErrorCode::causeOf(item.gnupg), item.cause);
        EXPECT_EQ(GnuPGErrorCode::nameOf(item.gnupg), item.name);
        EXPECT_EQ(GnuPGErrorCode::named(item.name), item.gnupg);
    }
    // GPG_ERR_CODE_DIM lies one past the largest code value, so it has no name.
    EXPECT_EQ(GnuPGErrorCode::nameOf(GPG_ERR_CODE_DIM), std::nullopt);
    EXPECT_EQ(GnuPGErrorCode::named("GPG_ERR_NOT_A_NAME"), std::nullopt);
}

} // namespace
} // namespace ondrik
