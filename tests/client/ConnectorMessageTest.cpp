#include "client/ConnectorMessage.h"

#include "support/GermanLocale.h"

#include <gtest/gtest.h>
#include <libintl.h>

namespace ondrik {
namespace {

struct Case {
    const char* wire;
    const char* german;
};

TEST(ConnectorMessageTest, TheConnectorsTextsAreToldInGermanWithWhatTheyCarry) {
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    ASSERT_NE(bind_textdomain_codeset("ondrik-gpg-connector", "UTF-8"), nullptr);
    const Case cases[] = {
        {"The identity is invalid", "Die Identität ist ungültig"},
        {"Key not found: 0x0123456789ABCDEF", "Schlüssel nicht gefunden: 0x0123456789ABCDEF"},
        {"Encryption failed: Unusable public key",
         "Verschlüsselung fehlgeschlagen: Unbrauchbarer öffentlicher Schlüssel"},
        {"Verification failed: the connection to gpg-agent ended (End of file)",
         "Prüfung fehlgeschlagen: die Verbindung zu gpg-agent ist abgebrochen (Dateiende)"},
        {"GnuPG did not finish within 60 seconds, so the operation was stopped.",
         "GnuPG ist nicht innerhalb von 60 Sekunden fertig geworden, darum wurde der Vorgang "
         "abgebrochen."},
        {"Bad passphrase", "Falsche Passphrase"},
        {"Something nobody translated", "Something nobody translated"},
        // Only the fixed words with something after them are the connector's.
        {"Key not found: ", "Key not found: "},
    };
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    for (const Case& test : cases) {
        EXPECT_EQ(ConnectorMessage::localized(test.wire), test.german) << test.wire;
    }
}

TEST(ConnectorMessageTest, EnglishStaysAsTheConnectorSentIt) {
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    for (const char* wire :
         {"Key not found: 0x0123456789ABCDEF", "Decryption failed: No data", "Missing plaintext"}) {
        EXPECT_EQ(ConnectorMessage::localized(wire), wire);
    }
}

} // namespace
} // namespace ondrik
