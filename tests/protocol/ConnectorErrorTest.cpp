/*
 * Exercises ConnectorError in two settings: without a translation, where the description equals
 * the English text, and under a German locale, where the description is translated. In both, the
 * Error made by toError keeps its English message. The German text applies only while a
 * GermanLocale object lives, so its scope decides which calls see it.
 */
#include "protocol/ConnectorError.h"

#include "support/GermanLocale.h"

#include <gtest/gtest.h>
#include <libintl.h>

namespace ondrik {
namespace {

struct ErrorCase {
    ConnectorError error;
    const char* key;
    const char* english;
};

TEST(ConnectorErrorTest, WithoutAStringTableEachCaseDescribesItselfInEnglish) {
    const std::vector<ErrorCase> cases{
        {ConnectorError::invalidRequest("Missing plaintext"), nullptr, "Missing plaintext"},
        {ConnectorError::appGroupUnavailable(), "connector.error.app_group_unavailable",
         "The GPG Connector's folder in the runtime directory is unavailable."},
        {ConnectorError::protocolMismatch(), "connector.error.protocol_mismatch",
         "Ondrik and the GPG Connector use incompatible protocol versions."},
        {ConnectorError::requestTooLarge(), "connector.error.request_too_large",
         "The connector request exceeds the size limit."},
        {ConnectorError::responseTooLarge(), "connector.error.response_too_large",
         "The connector response exceeds the size limit."},
        {ConnectorError::gpgUnavailable(), "connector.error.gpg_unavailable",
         "GPGME or GnuPG is unavailable. Install GnuPG and GPGME first."},
        {ConnectorError::invalidResponse(), "connector.error.invalid_response",
         "GPG returned an invalid response."},
    };
    // The order of the table is part of the check, because each error's code is compared with its
    // index. protocolMismatch stands third and must give code 2.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const ErrorCase& test = cases[index];
        SCOPED_TRACE(test.english);
        EXPECT_EQ(test.error.description(), test.english);
        EXPECT_EQ(test.error.englishText(), test.english);
        // Compares whether both keys are null before any text is read. invalidRequest has no key,
        // as its wording comes from the caller.
        EXPECT_EQ(test.error.localizationKey() == nullptr, test.key == nullptr);
        if (test.key != nullptr) {
            EXPECT_STREQ(test.error.localizationKey(), test.key);
        }
        const Error error = test.error.toError();
        EXPECT_EQ(error.message, test.english);
        EXPECT_EQ(error.code, static_cast<std::int64_t>(index));
        // Even without a localization key, invalidRequest still carries an errorCode of its own.
        EXPECT_EQ(error.errorCode,
                  test.key != nullptr ? test.key : "connector.error.invalid_request");
    }
}

TEST(ConnectorErrorTest, TheGermanTableTranslatesAndInvalidRequestStaysAsGiven) {
    // Tells gettext where the catalogue lies; if it cannot find one, it hands back the English
    // text and the German comparison fails.
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    std::string german;
    std::string request;
    {
        const testing::GermanLocale locale;
        ASSERT_TRUE(locale.usable());
        german = ConnectorError::protocolMismatch().description();
        request = ConnectorError::invalidRequest("Missing plaintext").description();
    }

    EXPECT_EQ(german, "Ondrik und der GPG Connector verwenden unvereinbare Protokollversionen.");
    // What travels is English, whatever the locale.
    {
        const testing::GermanLocale locale;
        EXPECT_EQ(ConnectorError::protocolMismatch().toError().message,
                  "Ondrik and the GPG Connector use incompatible protocol versions.");
    }
    EXPECT_EQ(request, "Missing plaintext");
    // The guard is gone by now, so the same call must give English again; a description cached
    // from the German block would fail here.
    EXPECT_EQ(ConnectorError::protocolMismatch().description(),
              "Ondrik and the GPG Connector use incompatible protocol versions.");
}

} // namespace
} // namespace ondrik
