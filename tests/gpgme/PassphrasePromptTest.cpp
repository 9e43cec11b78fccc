#include "gpgme/PassphrasePrompt.h"

#include "support/ScopedVariable.h"

#include <gpg-error.h>
#include <gtest/gtest.h>

namespace ondrik {
namespace {

using testing::ScopedVariable;

using Refusal = std::optional<PassphrasePrompt::Refusal>;

struct PromptCase {
    const char* name;
    unsigned code;
    const char* gpgOutput;
    Refusal withDisplay;
    Refusal withoutDisplay;
};

// A cancel is the user's only where a prompt could be shown; gpg reports the same cancel
// where it could not.
TEST(PassphrasePromptTest, TellsACancelledPromptFromOneThatCouldNotBeShown) {
    const Refusal cancelled = PassphrasePrompt::Refusal{
        PassphrasePrompt::cancelledMessage, ConnectorErrorCode::passphrasePromptCancelled};
    const Refusal impossible = PassphrasePrompt::Refusal{
        PassphrasePrompt::impossibleMessage, ConnectorErrorCode::passphrasePromptUnavailable};
    const PromptCase cases[] = {
        {"cancelled", GPG_ERR_CANCELED, "gpg: signing failed: Operation cancelled\n", cancelled,
         impossible},
        {"no terminal", GPG_ERR_ENOTTY,
         "gpg: signing failed: Inappropriate ioctl for device\n[GNUPG:] ERROR set_expire "
         "83918950\n",
         impossible, impossible},
        {"no pinentry", GPG_ERR_NO_PIN_ENTRY, "gpg: key edit failed: No pinentry\n", impossible,
         impossible},
        {"a bad passphrase is not the prompt's", GPG_ERR_BAD_PASSPHRASE,
         "gpg: signing failed: Bad passphrase\n", std::nullopt, std::nullopt},
        {"another failure", GPG_ERR_NO_SECKEY, "gpg: signing failed: No secret key\n", std::nullopt,
         std::nullopt},
    };
    for (const PromptCase& item : cases) {
        SCOPED_TRACE(item.name);
        for (const bool display : {true, false}) {
            const ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
            const ScopedVariable x11("DISPLAY",
                                     display ? std::optional<std::string>(":42") : std::nullopt);
            const Refusal& expected = display ? item.withDisplay : item.withoutDisplay;
            EXPECT_EQ(PassphrasePrompt::refusalForErrorCode(item.code), expected);
            EXPECT_EQ(PassphrasePrompt::refusalForGPGOutput(item.gpgOutput), expected);
        }
    }
}

} // namespace
} // namespace ondrik
