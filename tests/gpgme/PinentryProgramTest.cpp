/*
 * Tests the two parsers that find the pinentry path in text: configuredIn reads the agent's
 * configuration, defaultIn reads gpgconf's colon-separated component list. Both get plain strings,
 * so no GnuPG is run, and both answer nullopt where the text names no program.
 */
#include "gpgme/PinentryProgram.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(PinentryProgramTest, TheLastPinentryProgramOfTheAgentsConfigurationCounts) {
    const struct {
        const char* name;
        const char* configuration;
        // nullopt where no line sets the option: a commented line, a longer option name and an
        // option without a value all count as unset.
        std::optional<std::string> pinentry;
    } cases[] = {
        {"none", "default-cache-ttl 600\n# pinentry-program /usr/bin/pinentry-qt\n", std::nullopt},
        {"one", "default-cache-ttl 600\npinentry-program /usr/bin/pinentry-gtk-2\n",
         "/usr/bin/pinentry-gtk-2"},
        {"the last of two, blanks around it",
         "pinentry-program /usr/bin/pinentry-qt\n\t pinentry-program\t/usr/bin/pinentry-gnome3 "
         "\r\n",
         "/usr/bin/pinentry-gnome3"},
        {"quoted", "pinentry-program \"/opt/pin entry/pinentry\"", "/opt/pin entry/pinentry"},
        {"another option that starts alike", "pinentry-programs /usr/bin/pinentry-qt\n",
         std::nullopt},
        {"without a value", "pinentry-program\n", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(PinentryProgram::configuredIn(test.configuration), test.pinentry);
    }
}

TEST(PinentryProgramTest, TheDefaultIsGpgconfsPinentryComponent) {
    EXPECT_EQ(PinentryProgram::defaultIn("gpg:OpenPGP:/usr/bin/gpg\n"
                                         "gpg-agent:Private Keys:/usr/bin/gpg-agent\n"
                                         "pinentry:Passphrase Entry:/usr/bin/pinentry\n"),
              "/usr/bin/pinentry");
    // A colon separates the fields, so one inside a path arrives escaped as %3a and has to be
    // decoded after the split.
    EXPECT_EQ(PinentryProgram::defaultIn("pinentry:Passphrase Entry:/opt/a%3ab/pinentry\n"),
              "/opt/a:b/pinentry");
    EXPECT_EQ(PinentryProgram::defaultIn("gpg:OpenPGP:/usr/bin/gpg\n"), std::nullopt);
}

} // namespace
} // namespace ondrik
