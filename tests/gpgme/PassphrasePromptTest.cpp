#include "gpgme/PassphrasePrompt.h"

#include "support/ScopedVariable.h"

#include <gpg-error.h>
#include <gtest/gtest.h>

namespace ondrik {
namespace {

using testing::ScopedVariable;

struct PromptCase {
    const char* name;
    unsigned code;
    const char* gpgOutput;
    const char* withDisplay;
    const char* withoutDisplay;
};

// A cancel is the user's only where a prompt could be shown; gpg reports the same cancel
// where it could not.
TEST(PassphrasePromptTest, TellsACancelledPromptFromOneThatCouldNotBeShown) {
    const char* cancelled = PassphrasePrompt::cancelledMessage;
    const char* impossible = PassphrasePrompt::impossibleMessage;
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
         "gpg: signing failed: Bad passphrase\n", nullptr, nullptr},
        {"another failure", GPG_ERR_NO_SECKEY, "gpg: signing failed: No secret key\n", nullptr,
         nullptr},
    };
    for (const PromptCase& item : cases) {
        SCOPED_TRACE(item.name);
        for (const bool display : {true, false}) {
            const ScopedVariable wayland("WAYLAND_DISPLAY", std::nullopt);
            const ScopedVariable x11("DISPLAY",
                                     display ? std::optional<std::string>(":42") : std::nullopt);
            const char* expected = display ? item.withDisplay : item.withoutDisplay;
            const auto expectedMessage =
                expected ? std::optional<std::string>(expected) : std::nullopt;
            EXPECT_EQ(PassphrasePrompt::messageForErrorCode(item.code), expectedMessage);
            EXPECT_EQ(PassphrasePrompt::messageForGPGOutput(item.gpgOutput), expectedMessage);
        }
    }
}

} // namespace
} // namespace ondrik
