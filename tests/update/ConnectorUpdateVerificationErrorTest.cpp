/*
 * Checks that each connector update error carries the right code, lookup key, English text and
 * German translation. One shared table of expected values drives both tests. The first compares
 * every row with the error object and with the failed Result it converts to. The second binds the
 * gettext catalogue, collects the messages while a German locale is in force and compares them
 * once that locale has ended.
 */
#include "update/ConnectorUpdateVerificationError.h"

#include "support/GermanLocale.h"

#include <gtest/gtest.h>
#include <libintl.h>
#include <vector>

namespace ondrik {
namespace {

using Case = ConnectorUpdateVerificationError::Case;

// The English text is expected in three places: as englishText, as description and as the message
// of the converted error.
struct ErrorCase {
    ConnectorUpdateVerificationError error;
    const char* key;
    const char* english;
    const char* german;
};

// Row order is part of the test, since a row's index must equal both the numeric Case value and
// the error code. For example, incompatibleProtocol stands third and so must have code 2. Add new
// cases at the position of their enumerator.
const std::vector<ErrorCase>& errorCases() {
    static const std::vector<ErrorCase> cases{
        {ConnectorUpdateVerificationError::invalidManifest(),
         "connector.update.error.invalid_manifest", "The update information is invalid.",
         "Die Update-Informationen sind ungültig."},
        {ConnectorUpdateVerificationError::invalidSignature(),
         "connector.update.error.invalid_signature",
         "The update information could not be authenticated.",
         "Die Update-Informationen konnten nicht authentifiziert werden."},
        {ConnectorUpdateVerificationError::incompatibleProtocol(),
         "connector.update.error.incompatible_protocol",
         "The available connector is not compatible with this protocol version.",
         "Der verfügbare Connector ist mit dieser Protokollversion nicht kompatibel."},
        {ConnectorUpdateVerificationError::invalidResponse(),
         "connector.update.error.invalid_response",
         "The update server returned an invalid response.",
         "Der Update-Server hat eine ungültige Antwort geliefert."},
        {ConnectorUpdateVerificationError::configurationInvalid(),
         "connector.update.error.configuration",
         "Signed update checking is not configured correctly in this build.",
         "Die signierte Update-Prüfung ist in diesem Build nicht richtig eingerichtet."},
    };
    return cases;
}

TEST(ConnectorUpdateVerificationErrorTest, EachCaseHasItsKeyEnglishTextAndCode) {
    for (std::size_t index = 0; index < errorCases().size(); ++index) {
        const ErrorCase& test = errorCases()[index];
        SCOPED_TRACE(test.key);
        EXPECT_EQ(test.error.errorCase(), static_cast<Case>(index));
        EXPECT_STREQ(test.error.localizationKey(), test.key);
        EXPECT_EQ(test.error.englishText(), test.english);
        EXPECT_EQ(test.error.description(), test.english);
        // The conversion must give a failed Result, even though the value type is bool.
        const Result<bool> failed = test.error;
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), (Error{ConnectorUpdateVerificationError::domain,
                                         static_cast<std::int64_t>(index), test.english}));
    }
}

TEST(ConnectorUpdateVerificationErrorTest, TheGermanTableTranslatesEveryCase) {
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    // gettext would otherwise convert to the locale's character set, and the umlauts would not
    // match the UTF-8 literals above.
    ASSERT_NE(bind_textdomain_codeset("ondrik-gpg-connector", "UTF-8"), nullptr);
    std::vector<std::string> descriptions;
    {
        // The block limits the locale's lifetime, so the messages must be fetched inside it.
        const testing::GermanLocale locale;
        ASSERT_TRUE(locale.usable());
        for (const auto& test : errorCases()) {
            descriptions.push_back(test.error.toError().message);
        }
    }

    for (std::size_t index = 0; index < errorCases().size(); ++index) {
        EXPECT_EQ(descriptions[index], errorCases()[index].german);
    }
    // With the German locale gone the same object must answer in English again, so the text is
    // looked up per call and not stored.
    EXPECT_EQ(errorCases().front().error.description(), errorCases().front().english);
}

} // namespace
} // namespace ondrik
