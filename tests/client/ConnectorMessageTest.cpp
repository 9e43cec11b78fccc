/*
 * Checks the sentence that ConnectorMessage::localized builds from an Error and the request that
 * caused it, in English and in German. One table feeds both language tests: each row holds the
 * failure as it was sent, what was asked, and the two expected texts. A third test goes over the
 * full list of codes instead of chosen rows. The fixture binds the translation domain to
 * ONDRIK_LOCALE_DIRECTORY before each test, and a GermanLocale object has to be in scope for the
 * German texts.
 */
#include "client/ConnectorMessage.h"

#include "protocol/ConnectorErrorCode.h"
#include "support/GermanLocale.h"

#include <gtest/gtest.h>
#include <libintl.h>
#include <set>
#include <string>

namespace ondrik {
namespace {

// What a request asked for, as far as a failure's text may name it.
struct Asked {
    // operation is always given; a null key or an empty recipients list means that the request
    // names none.
    const char* operation;
    const char* key = nullptr;
    std::vector<std::string> recipients = {};

    // What was not asked for is left unset instead of being sent empty, because the text depends
    // on it: with a key it reads "Key not found: 0x0123456789ABCDEF", without one it speaks of
    // "the key the request names".
    GPGConnectorRequest request() const {
        GPGConnectorRequest request;
        request.operation = operation;
        if (key != nullptr) {
            request.fingerprint = key;
        }
        if (!recipients.empty()) {
            request.recipientFingerprints = recipients;
        }
        return request;
    }
};

// english and german are whole texts compared for equality, so a word changed in either language
// has to be changed here too.
struct Case {
    const char* name;
    Error failure;
    Asked asked;
    const char* english;
    const char* german;
};

Asked asking(const char* operation, const char* key = nullptr) {
    return Asked{operation, key};
}

Asked encryptingTo(std::vector<std::string> recipients) {
    return Asked{"encrypt", nullptr, std::move(recipients)};
}

// An empty gnupgErrorCode marks a failure that GnuPG gave no name for, which leaves the text to
// the connector's code.
Error sent(const char* english, const char* errorCode, const char* gnupgErrorCode = "") {
    return Error{"ConnectorError", 1, english, errorCode, gnupgErrorCode};
}

// A passphrase prompt that could not open on the user's desktop session.
Error notShownOn(const char* sessionType) {
    // The code is the same as in the row without a desktop session; the session type is what
    // changes the sentence. "wayland" leads to the advice to install another pinentry, "x11" to
    // the advice to check the one named in pinentryProgram.
    Error failure = sent("wire words", "connector.error.passphrase_prompt_unavailable");
    failure.sessionType = sessionType;
    failure.pinentryProgram = "/usr/bin/pinentry-gtk-2";
    return failure;
}

// The wire's English is deliberately not what the client says: only the codes count.
std::vector<Case> cases() {
    // A known GnuPG name gives GnuPG's words after the operation or the key, but some pairs are
    // told more precisely: GPG_ERR_NO_DATA is "No data" for an import and "not an OpenPGP message"
    // for verify. Without such a name the connector's code decides, often with the request's key
    // or recipients in the sentence. The wire's own text shows through for an unknown code or
    // GnuPG name, an invalid request, a bare gnupg_failed, and an Error without codes, which stays
    // English in both tests.
    return {
        {"GnuPG's words under the operation",
         sent("wire words", "connector.error.key_unusable", "GPG_ERR_UNUSABLE_PUBKEY"),
         encryptingTo({"0123456789ABCDEF"}), "Encryption failed: Unusable public key",
         "Verschlüsselung fehlgeschlagen: Unbrauchbarer öffentlicher Schlüssel"},
        {"GnuPG's words for a failure not told apart",
         sent("wire words", "connector.error.gnupg_failed", "GPG_ERR_NO_DATA"),
         asking("importPublicKey"), "Import failed: No data", "Import fehlgeschlagen: Keine Daten"},
        {"a message that is not OpenPGP",
         sent("wire words", "connector.error.gnupg_failed", "GPG_ERR_NO_DATA"), asking("verify"),
         "Verification failed: the input is not an OpenPGP message",
         "Prüfung fehlgeschlagen: die Eingabe ist keine OpenPGP-Nachricht"},
        {"a message changed after it was made",
         sent("wire words", "connector.error.gnupg_failed", "GPG_ERR_DECRYPT_FAILED"),
         asking("decrypt"),
         "Decryption failed: the message is damaged or was changed after it was made (its "
         "integrity check failed)",
         "Entschlüsselung fehlgeschlagen: die Nachricht ist beschädigt oder wurde nach ihrer "
         "Erstellung verändert (ihre Integritätsprüfung schlug fehl)"},
        {"a damaged message",
         sent("wire words", "connector.error.gnupg_failed", "GPG_ERR_BAD_DATA"), asking("decrypt"),
         "Decryption failed: the OpenPGP message is damaged",
         "Entschlüsselung fehlgeschlagen: die OpenPGP-Nachricht ist beschädigt"},
        {"the client's words where GnuPG named nothing",
         sent("wire words", "connector.error.bad_passphrase"), asking("decrypt"),
         "Decryption failed: Bad passphrase", "Entschlüsselung fehlgeschlagen: Falsche Passphrase"},
        {"the key the request names", sent("wire words", "connector.error.key_not_found"),
         asking("findKey", "0x0123456789ABCDEF"), "Key not found: 0x0123456789ABCDEF",
         "Schlüssel nicht gefunden: 0x0123456789ABCDEF"},
        {"a key GnuPG found more than once",
         sent("wire words", "connector.error.key_not_found", "GPG_ERR_AMBIGUOUS_NAME"),
         asking("exportPublicKey", "0123456789ABCDEF"), "Key 0123456789ABCDEF: Ambiguous name",
         "Schlüssel 0123456789ABCDEF: Mehrdeutiger Name"},
        {"the keys an encryption names", sent("wire words", "connector.error.key_not_found"),
         encryptingTo({"0123456789ABCDEF", "FEDCBA9876543210"}),
         "One of the keys 0123456789ABCDEF, FEDCBA9876543210 is not in the keyring.",
         "Einer der Schlüssel 0123456789ABCDEF, FEDCBA9876543210 ist nicht im Schlüsselbund."},
        {"a request that names no key", sent("wire words", "connector.error.key_not_found"),
         asking("status"), "The key the request names is not in the keyring.",
         "Der Schlüssel, den die Anfrage nennt, ist nicht im Schlüsselbund."},
        {"the key a change names", sent("wire words", "connector.error.key_not_found"),
         asking("prepareLifecycleMutation", "0123456789ABCDEF"),
         "No single private key in the keyring answers to 0123456789ABCDEF.",
         "Kein einzelner privater Schlüssel im Schlüsselbund passt zu 0123456789ABCDEF."},
        {"the output limit", sent("wire words", "connector.error.output_too_large"),
         asking("encrypt"), "OpenPGP output exceeds the connector's 64 MiB safety limit.",
         "Die OpenPGP-Ausgabe überschreitet die Sicherheitsgrenze des Connectors von 64 MiB."},
        {"an invalid request's own text",
         sent("The identity is invalid", "connector.error.invalid_request"), asking("addUserID"),
         "The identity is invalid", "Die Identität ist ungültig"},
        {"a code of a newer connector", sent("wire words", "connector.error.from_the_future"),
         asking("sign"), "Signing failed: wire words", "Signieren fehlgeschlagen: wire words"},
        {"a GnuPG name this build does not know",
         sent("wire words", "connector.error.gnupg_failed", "GPG_ERR_FROM_THE_FUTURE"),
         asking("verify"), "Verification failed: wire words", "Prüfung fehlgeschlagen: wire words"},
        {"the connector's words where nothing names the cause",
         sent("No keys were imported", "connector.error.gnupg_failed"), asking("importPublicKey"),
         "Import failed: No keys were imported",
         "Import fehlgeschlagen: Es wurden keine Schlüssel importiert"},
        {"no passphrase prompt without a desktop session",
         sent("wire words", "connector.error.passphrase_prompt_unavailable"), asking("decrypt"),
         "GnuPG could not ask for the passphrase: no passphrase prompt is possible without a "
         "desktop session. Log in to your desktop, or start the GPG Connector in it, or let "
         "gpg-agent cache the passphrase first.",
         "GnuPG konnte nicht nach der Passphrase fragen: ohne Desktop-Sitzung ist keine "
         "Passphrasen-Abfrage möglich. Melden Sie sich am Desktop an oder starten Sie den GPG "
         "Connector dort, oder lassen Sie gpg-agent die Passphrase vorher zwischenspeichern."},
        {"an X11 pinentry on a Wayland session", notShownOn("wayland"), asking("decrypt"),
         "GnuPG could not ask for the passphrase: its pinentry /usr/bin/pinentry-gtk-2 could not "
         "show a prompt on this Wayland desktop session. Install pinentry-gnome3 or pinentry-qt, "
         "which can, and choose it (update-alternatives --config pinentry, or pinentry-program in "
         "gpg-agent.conf), or let gpg-agent cache the passphrase first.",
         "GnuPG konnte nicht nach der Passphrase fragen: sein Pinentry /usr/bin/pinentry-gtk-2 "
         "konnte auf dieser Wayland-Desktop-Sitzung keine Abfrage zeigen. Installieren Sie "
         "pinentry-gnome3 oder pinentry-qt, die das können, und wählen Sie es aus "
         "(update-alternatives --config pinentry oder pinentry-program in gpg-agent.conf), oder "
         "lassen Sie gpg-agent die Passphrase vorher zwischenspeichern."},
        {"a pinentry that failed on an X11 session", notShownOn("x11"), asking("sign"),
         "GnuPG could not ask for the passphrase: its pinentry /usr/bin/pinentry-gtk-2 could not "
         "show a prompt on this X11 desktop session. Check that it works there or choose another "
         "(update-alternatives --config pinentry, or pinentry-program in gpg-agent.conf), or let "
         "gpg-agent cache the passphrase first.",
         "GnuPG konnte nicht nach der Passphrase fragen: sein Pinentry /usr/bin/pinentry-gtk-2 "
         "konnte auf dieser X11-Desktop-Sitzung keine Abfrage zeigen. Prüfen Sie, ob es dort "
         "funktioniert, oder wählen Sie ein anderes (update-alternatives --config pinentry oder "
         "pinentry-program in gpg-agent.conf), oder lassen Sie gpg-agent die Passphrase vorher "
         "zwischenspeichern."},
        {"a connector of the previous release",
         Error{"ConnectorError", 1, "Encryption failed: Unusable public key"}, asking("encrypt"),
         "Encryption failed: Unusable public key", "Encryption failed: Unusable public key"},
    };
}

class ConnectorMessageTest : public ::testing::Test {
protected:
    // Both calls return null on failure, and their setting holds for the whole process, so
    // repeating it before each test does no harm. The codeset is fixed to UTF-8 because the
    // expected German texts are UTF-8 and must not depend on the locale's own encoding.
    void SetUp() override {
        ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
        ASSERT_NE(bind_textdomain_codeset("ondrik-gpg-connector", "UTF-8"), nullptr);
    }
};

TEST_F(ConnectorMessageTest, AFailureIsToldByItsCodeInEnglish) {
    // The vector returned by cases() lives until the loop ends. No locale is set here, so the
    // lookups are expected to give the untranslated English.
    for (const Case& test : cases()) {
        EXPECT_EQ(ConnectorMessage::localized(test.failure, test.asked.request()), test.english)
            << test.name;
    }
}

TEST_F(ConnectorMessageTest, AFailureIsToldByItsCodeInGerman) {
    // Has to stay in scope for the whole loop and be checked first: without a usable German locale
    // the rows would fail for a reason that has nothing to do with the texts.
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    for (const Case& test : cases()) {
        EXPECT_EQ(ConnectorMessage::localized(test.failure, test.asked.request()), test.german)
            << test.name;
    }
}

// Every cause the connector names has words of its own, none borrowed from another, and in German.
TEST_F(ConnectorMessageTest, EveryCodeHasItsOwnWordsInGerman) {
    const GPGConnectorRequest request =
        asking("prepareLifecycleMutation", "0123456789ABCDEF").request();
    std::vector<std::pair<std::string, std::string>> english;
    std::set<std::string> distinct;
    for (const ConnectorErrorCodeInfo& info : ConnectorErrorCodes::all()) {
        // The wire text is the same for each code, so two codes that merely repeated it would
        // yield one sentence. It also has to be a text with a German translation, because an
        // invalid request shows the wire's own words, and these must differ in German too.
        const Error failure = sent("Missing plaintext", std::string(info.name).c_str());
        english.emplace_back(info.name, ConnectorMessage::localized(failure, request));
        distinct.insert(english.back().second);
    }
    // The set drops duplicates, so equal sizes mean that no two codes share a sentence.
    EXPECT_EQ(distinct.size(), english.size());
    // Created only now, since the English sentences above must be collected before the language
    // changes.
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    for (const auto& [name, text] : english) {
        const Error failure = sent("Missing plaintext", name.c_str());
        // gettext returns the English text where a translation is missing, so equality here would
        // mean a code without German words.
        EXPECT_NE(ConnectorMessage::localized(failure, request), text) << name;
    }
}

} // namespace
} // namespace ondrik
