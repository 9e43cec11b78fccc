/*
 * Checks how a failed gpg operation is blamed on the passphrase prompt or on something else. Each
 * failure is given both as an error code and as gpg's own output, and the two routes must reach
 * the same verdict. The verdict also depends on the environment, so each failure is tried with and
 * without DISPLAY, and expectTold compares the refusal with the expected outcome.
 */
#include "gpgme/PassphrasePrompt.h"

#include "support/ScopedVariable.h"

#include <gpg-error.h>
#include <gtest/gtest.h>

namespace ondrik {
namespace {

using testing::ScopedVariable;

enum class Told { notThePrompts, cancelled, noSession, pinentryOnSession };

struct PromptCase {
    const char* name;
    unsigned code;
    const char* gpgOutput;
    Told withDisplay;
    Told withoutDisplay;
};

// An absent refusal means the failure was not the prompt's. Otherwise the code, the session and
// the message must agree: a session is present only when a display existed and the pinentry is to
// blame, and the message is then built from that session.
void expectTold(const std::optional<PassphrasePrompt::Refusal>& refusal, Told told) {
    if (told == Told::notThePrompts) {
        EXPECT_FALSE(refusal);
        return;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, told == Told::cancelled
                                 ? ConnectorErrorCode::passphrasePromptCancelled
                                 : ConnectorErrorCode::passphrasePromptUnavailable);
    EXPECT_EQ(refusal->session.has_value(), told == Told::pinentryOnSession);
    if (told == Told::cancelled) {
        EXPECT_EQ(refusal->message, PassphrasePrompt::cancelledMessage);
    } else if (told == Told::noSession) {
        // Shares its error code with pinentryOnSession; the missing session and this fixed message
        // tell the two apart.
        EXPECT_EQ(refusal->message, PassphrasePrompt::impossibleMessage);
    } else if (refusal->session) {
        EXPECT_EQ(refusal->session->type, "x11");
        EXPECT_FALSE(refusal->session->pinentryProgram.empty());
        EXPECT_EQ(refusal->message, refusal->session->englishMessage());
    }
}

// A cancel is the user's only where a prompt could be shown; gpg reports the same cancel
// where it could not. With a display, a prompt that could not be shown is the pinentry's fault.
TEST(PassphrasePromptTest, TellsACancelledPromptFromOneThatCouldNotBeShown) {
    const PromptCase cases[] = {
        {"cancelled", GPG_ERR_CANCELED, "gpg: signing failed: Operation cancelled\n",
         Told::cancelled, Told::noSession},
        {"no terminal", GPG_ERR_ENOTTY,
         "gpg: signing failed: Inappropriate ioctl for device\n[GNUPG:] ERROR set_expire "
         "83918950\n",
         Told::pinentryOnSession, Told::noSession},
        {"no pinentry", GPG_ERR_NO_PIN_ENTRY, "gpg: key edit failed: No pinentry\n",
         Told::pinentryOnSession, Told::noSession},
        {"a bad passphrase is not the prompt's", GPG_ERR_BAD_PASSPHRASE,
         "gpg: signing failed: Bad passphrase\n", Told::notThePrompts, Told::notThePrompts},
        {"another failure", GPG_ERR_NO_SECKEY, "gpg: signing failed: No secret key\n",
         Told::notThePrompts, Told::notThePrompts},
    };
    // A desktop session running the tests may have these set, and they could then pass for a
    // display in the rows that must have none.
    const ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    const ScopedVariable sessionType("XDG_SESSION_TYPE", std::nullopt);
    for (const PromptCase& item : cases) {
        for (const bool display : {true, false}) {
            SCOPED_TRACE(std::string(item.name) + (display ? ", with a display" : ""));
            // Declared inside the loop so that the variable is set anew for each pass, before
            // either refusal is computed.
            const ScopedVariable x11("DISPLAY",
                                     display ? std::optional<std::string>(":42") : std::nullopt);
            const Told expected = display ? item.withDisplay : item.withoutDisplay;
            expectTold(PassphrasePrompt::refusalForErrorCode(item.code), expected);
            expectTold(PassphrasePrompt::refusalForGPGOutput(item.gpgOutput), expected);
        }
    }
}

} // namespace
} // namespace ondrik
