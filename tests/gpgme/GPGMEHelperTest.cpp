/*
 * Runs GPGMEHelper against real GnuPG homes: listing and finding keys, import and export,
 * encryption, decryption, signing and verification. One shared keyring, set up as a GoogleTest
 * environment, serves the tests of a process, so keys made by one test stay visible to later ones.
 * Other people are played by separate GnuPGTestHome objects, whose secret keys never enter the
 * shared keyring. The prompt tests script the pinentry of the shared home and change the display
 * variables to tell a cancelled prompt from one that could not open.
 */
#include "gpgme/GPGMEHelper.h"

#include "gpgme/PassphrasePrompt.h"
#include "support/GnuPGTestHome.h"
#include "support/ScopedVariable.h"
#include "support/SharedGnuPGHome.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace ondrik {
namespace {

using testing::GnuPGTestHome;
using testing::KeyType;
using testing::ScopedVariable;

// The span only points into the text and owns nothing. A temporary string is fine as an argument,
// because it lives until the call has returned, but a span stored from one would dangle.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing::SharedGnuPGHome;

// Initialising this variable registers the environment before main runs the tests, and GoogleTest
// then owns the object. The leading colons are needed because plain testing means ondrik::testing
// inside this namespace.
const auto* const sharedHome = ::testing::AddGlobalTestEnvironment(new SharedGnuPGHome);

GnuPGTestHome& home() {
    return SharedGnuPGHome::home();
}

GPGMEHelper& gnupg() {
    return SharedGnuPGHome::gnupg();
}

// A key that the shared keyring knows only as a public key.
std::string importedFriendKey(GnuPGTestHome& friendHome, const std::string& userID) {
    const std::string fingerprint = friendHome.generateKey(userID);
    const auto imported = gnupg().importPublicKey(bytesOf(friendHome.exportPublicKey(fingerprint)));
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. After a failed import the test goes on with a key that the shared keyring lacks.
    EXPECT_TRUE(imported.has_value());
    return fingerprint;
}

TEST(GPGMEHelperTest, AnEd25519KeyHasItsIdentifiersAlgorithmAndFlags) {
    // The shared keyring may already hold secret keys from other tests, so the test compares the
    // count before and after and expects no fixed number.
    const auto before = gnupg().listSecretKeys();
    ASSERT_TRUE(before.has_value());

    const std::string fingerprint = home().generateKey("Alice <alice@example.org>");
    const auto key = gnupg().findKeyByKeyId(fingerprint);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->fingerprint, fingerprint);
    // A version 4 fingerprint has 40 hexadecimal digits, and its last 16, from position 24 on, are
    // the key ID.
    EXPECT_EQ(key->keyID, fingerprint.substr(24));
    ASSERT_TRUE(key->keyIdentifiers.has_value());
    const std::vector<std::string>& identifiers = *key->keyIdentifiers;
    // The order is fixed: primary fingerprint, primary key ID, subkey fingerprint, subkey key ID.
    // The checks below cut the last 16 digits from entries 0 and 2 and compare them with entries 1
    // and 3.
    ASSERT_EQ(identifiers.size(), 4U); // primary twice over, then the subkey
    EXPECT_EQ(identifiers[0], fingerprint);
    EXPECT_EQ(identifiers[1], fingerprint.substr(24));
    EXPECT_EQ(identifiers[3], identifiers[2].substr(24));
    EXPECT_EQ(key->algorithm, "EdDSA");
    EXPECT_EQ(key->userIDs, std::vector<std::string>{"Alice <alice@example.org>"});
    EXPECT_TRUE(key->canSign);
    EXPECT_TRUE(key->canEncrypt);
    EXPECT_TRUE(key->creationDate.has_value());
    EXPECT_FALSE(key->expirationDate.has_value());
    EXPECT_EQ(key->validity, 5); // the user's own key is ultimately trusted

    const auto secret = gnupg().listSecretKeys();
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->size(), before->size() + 1);
    EXPECT_TRUE(
        std::ranges::all_of(*secret, [](const GPGMEKeyInfo& info) { return info.hasSecretKey; }));
    // A mail address works as a search term too. It finds this key only as long as no other test
    // makes a key with the same address.
    const auto found = gnupg().findKeyByKeyId("alice@example.org");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->fingerprint, fingerprint);
}

TEST(GPGMEHelperTest, FindingTheUsersOwnKeyMarksItsSecretKeyAsListingDoes) {
    const std::string fingerprint = home().generateKey("Olga <olga@example.org>");
    const auto key = gnupg().findKeyByKeyId(fingerprint);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_TRUE(key->hasSecretKey);
    const auto listed = gnupg().listKeysMarkingSecretOnes();
    ASSERT_TRUE(listed.has_value());
    // Finding one key and listing the whole keyring are separate calls that both report
    // hasSecretKey. The listing is searched by fingerprint so that the two answers for the same
    // key can be compared.
    const auto same = std::ranges::find(*listed, fingerprint, &GPGMEKeyInfo::fingerprint);
    ASSERT_NE(same, listed->end());
    EXPECT_EQ(same->hasSecretKey, key->hasSecretKey);
}

TEST(GPGMEHelperTest, AnRSAKeyReportsItsLengthAndUnknownKeysAreNotFound) {
    const std::string fingerprint = home().generateKey("Rita <rita@example.org>", KeyType::rsa2048);
    const auto key = gnupg().findKeyByKeyId(fingerprint);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->algorithm, "RSA");
    EXPECT_EQ(key->keySize, 2048);

    // Forty zeros have the form of a fingerprint but match no key, so the error is about a missing
    // key and not about a malformed search term.
    const std::string unknown = "0000000000000000000000000000000000000000";
    const auto missing = gnupg().findKeyByKeyId(unknown);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Key not found: " + unknown);
    EXPECT_NE(missing.error().code, 0);
    const auto none = gnupg().findKeyByKeyId("nobody@example.org");
    EXPECT_FALSE(none.has_value());
}

TEST(GPGMEHelperTest, ExportsOnlyPublicKeysAndImportsNewAndKnownKeys) {
    const std::string own = home().generateKey("Owen <owen@example.org>");
    const auto exported = gnupg().exportPublicKey(own);
    // The result has two layers: the outer one tells whether the call worked, the inner one
    // whether there was a key to export. An unknown key, tested below, is a successful call with
    // an empty inner value and not an error.
    ASSERT_TRUE(exported.has_value() && exported->has_value());
    EXPECT_TRUE((*exported)->starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    // The shared keyring holds the secret half of this key as well, so the test makes sure that no
    // private block is exported along with the public one.
    EXPECT_EQ((*exported)->find("PRIVATE"), std::string::npos);

    const auto unknown = gnupg().exportPublicKey("0000000000000000000000000000000000000000");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->has_value());

    GnuPGTestHome friendHome;
    const std::string friendKey = friendHome.generateKey("Fred <fred@example.org>");
    const std::string block = friendHome.exportPublicKey(friendKey);
    const auto first = gnupg().importPublicKey(bytesOf(block));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, friendKey);
    // The second import changes nothing in the keyring. It must still return the fingerprint,
    // because a key that is already known is a success and not the "No keys were imported" error
    // below.
    const auto again = gnupg().importPublicKey(bytesOf(block));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, friendKey);

    const auto noise = gnupg().importPublicKey(bytesOf("this is not a key"));
    ASSERT_FALSE(noise.has_value());
    EXPECT_EQ(noise.error().code, 2);
    EXPECT_EQ(noise.error().message, "No keys were imported");
}

TEST(GPGMEHelperTest, StopsAtTheFirstUnknownRecipient) {
    const std::string first = home().generateKey("Una <una@example.org>");
    const std::string third = home().generateKey("Tia <tia@example.org>");
    const std::string unknown = "1111111111111111111111111111111111111111";
    const auto result =
        gnupg().encryptData(bytesOf("secret"), {first, unknown, third}, std::nullopt, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Key not found: " + unknown);

    // The recipient is known here and only the signer is not. The call fails with the signer's own
    // message and does not fall back to an unsigned result.
    const auto noSecret = gnupg().encryptData(bytesOf("x"), {first}, unknown, true);
    ASSERT_FALSE(noSecret.has_value());
    EXPECT_EQ(noSecret.error().message, "Signing key not found");
}

TEST(GPGMEHelperTest, EncryptsArmoredOrBinaryAndDecryptsWithTheSignatureVerdict) {
    const std::string me = home().generateKey("Mia <mia@example.org>");
    const auto armored = gnupg().encryptData(bytesOf("hello"), {me}, std::nullopt, true);
    ASSERT_TRUE(armored.has_value()) << armored.error().message;
    EXPECT_TRUE(armored->view().starts_with("-----BEGIN PGP MESSAGE-----"));
    const auto binary = gnupg().encryptData(bytesOf("hello"), {me}, std::nullopt, false);
    ASSERT_TRUE(binary.has_value());
    // The top bit is set in the first byte of each OpenPGP packet. Armored text starts with a
    // dash, 0x2D, where that bit is clear, so this check tells the two forms apart.
    EXPECT_NE(binary->data()[0] & 0x80, 0); // an OpenPGP packet tag

    const auto unsignedMessage = gnupg().decryptData(binary->span());
    ASSERT_TRUE(unsignedMessage.has_value());
    EXPECT_EQ(unsignedMessage->decryptedData->view(), "hello");
    EXPECT_FALSE(unsignedMessage->wasSigned);
    // State 0 stands for a message without any signature. signatureValid is false here as well, so
    // wasSigned is what separates an unsigned message from one whose signature failed.
    EXPECT_EQ(unsignedMessage->signatureState, 0);
    EXPECT_FALSE(unsignedMessage->signatureValid);
    EXPECT_FALSE(unsignedMessage->signerKeyID.has_value());

    const auto signedCipher = gnupg().encryptData(bytesOf("signed hello"), {me}, me, true);
    ASSERT_TRUE(signedCipher.has_value());
    const auto signedMessage = gnupg().decryptData(signedCipher->span());
    ASSERT_TRUE(signedMessage.has_value());
    EXPECT_EQ(signedMessage->decryptedData->view(), "signed hello");
    EXPECT_TRUE(signedMessage->wasSigned);
    EXPECT_TRUE(signedMessage->signatureValid);
    EXPECT_EQ(signedMessage->signatureState, 1);
    // The signer is reported with the full 40-digit fingerprint, although the field is called a
    // key ID.
    EXPECT_EQ(signedMessage->signerKeyID, me);
    EXPECT_TRUE(signedMessage->signatureDate.has_value());
}

TEST(GPGMEHelperTest, ReportsMissingSignersEmptyPlaintextAndForeignMessages) {
    const std::string me = home().generateKey("Dora <dora@example.org>");
    GnuPGTestHome friendHome;
    const std::string stranger = friendHome.generateKey("Stan <stan@example.org>");
    // The friend needs Dora's public key to encrypt to her. The import goes one way only: the
    // stranger's key is not brought into the shared keyring, and the missing key state below
    // depends on that.
    ASSERT_EQ(friendHome.gpg({"--import"}, home().exportPublicKey(me)).status, 0);
    const auto signedByStranger =
        friendHome.gpg({"--trust-model", "always", "--armor", "--sign", "--local-user", stranger,
                        "--encrypt", "--recipient", me},
                       "from a stranger");
    ASSERT_EQ(signedByStranger.status, 0) << signedByStranger.err;
    const auto decrypted = gnupg().decryptData(bytesOf(signedByStranger.out));
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(decrypted->decryptedData->view(), "from a stranger");
    EXPECT_TRUE(decrypted->wasSigned);
    // The message decrypts normally, since that needs only Dora's secret key. State 7 says that
    // the signature could not be checked for want of the signer's key; it does not say that the
    // signature is wrong.
    EXPECT_FALSE(decrypted->signatureValid);
    EXPECT_EQ(decrypted->signatureState, 7);

    const auto empty = gnupg().encryptData(bytesOf(""), {me}, std::nullopt, true);
    ASSERT_TRUE(empty.has_value());
    const auto emptyPlain = gnupg().decryptData(empty->span());
    ASSERT_TRUE(emptyPlain.has_value());
    // Decrypting an empty message succeeds but leaves decryptedData without a value, so a caller
    // has to check it before reading the text.
    EXPECT_FALSE(emptyPlain->decryptedData.has_value());

    const auto forStranger =
        friendHome.gpg({"--armor", "--encrypt", "--recipient", stranger}, "not for you");
    ASSERT_EQ(forStranger.status, 0);
    // This message is encrypted to the stranger alone, so no secret key in the shared keyring
    // opens it.
    const auto foreign = gnupg().decryptData(bytesOf(forStranger.out));
    ASSERT_FALSE(foreign.has_value());
    EXPECT_TRUE(foreign.error().message.starts_with("Decryption failed: "))
        << foreign.error().message;
    EXPECT_NE(foreign.error().code, 0);
}

TEST(GPGMEHelperTest, EveryKindIsArmoredAndVerifiesWithTheMatchingCall) {
    const std::string me = home().generateKey("Sam <sam@example.org>");
    const std::string text = "line one\nline two\n";
    const auto data = bytesOf(text);

    const auto detached = gnupg().sign(SignatureKind::detached, data, me);
    const auto detachedText = gnupg().sign(SignatureKind::detachedText, data, me);
    const auto clear = gnupg().sign(SignatureKind::clearSigned, data, me);
    const auto opaque = gnupg().sign(SignatureKind::opaque, data, me);
    // The loop goes over pointers to avoid copying the results. That is why the text is reached
    // with two dereferences, one for the pointer and one for the result.
    for (const auto* signature : {&detached, &detachedText, &clear, &opaque}) {
        ASSERT_TRUE(signature->has_value());
        EXPECT_TRUE((*signature)->starts_with("-----BEGIN PGP")) << **signature;
    }
    // Both detached kinds are verified with the same call. A signature records whether it was made
    // over text or over raw bytes, so the verifier does not have to be told.
    for (const auto* signature : {&detached, &detachedText}) {
        const auto verdict = gnupg().verify(SignatureKind::detached, data, bytesOf(**signature));
        EXPECT_TRUE(verdict.valid);
        EXPECT_EQ(verdict.state, 1);
        EXPECT_EQ(verdict.signerKeyID, me);
        EXPECT_TRUE(verdict.signatureDate.has_value());
    }
    // A clear-signed or opaque signature contains the signed text, so the message goes in as the
    // data and the signature argument stays empty. The text comes back in extractedContent, with
    // both line feeds intact.
    const auto clearVerdict = gnupg().verify(SignatureKind::clearSigned, bytesOf(*clear), {});
    EXPECT_TRUE(clearVerdict.valid);
    EXPECT_EQ(clearVerdict.extractedContent, text);
    const auto opaqueVerdict = gnupg().verify(SignatureKind::opaque, bytesOf(*opaque), {});
    EXPECT_TRUE(opaqueVerdict.valid);
    EXPECT_EQ(opaqueVerdict.state, 1);
    EXPECT_EQ(opaqueVerdict.extractedContent, text);

    // This makes 40 copies of the digit 2, a well-formed fingerprint that belongs to no key.
    const auto noSecret = gnupg().sign(SignatureKind::detached, data, std::string(40, '2'));
    ASSERT_FALSE(noSecret.has_value());
    EXPECT_EQ(noSecret.error().message, "Signing key not found");
}

TEST(GPGMEHelperTest, TamperedMissingKeyAndForeignInputGetTheirStates) {
    const std::string me = home().generateKey("Vera <vera@example.org>");
    const auto clear = gnupg().sign(SignatureKind::clearSigned, bytesOf("pay 10 euros\n"), me);
    ASSERT_TRUE(clear.has_value());
    std::string tampered = *clear;
    // In a clear-signed message the text stands ahead of the base64 signature, so the first "10"
    // is the amount. The replacement has the same length, and the armor itself stays readable.
    tampered.replace(tampered.find("10"), 2, "99");
    const auto bad = gnupg().verify(SignatureKind::clearSigned, bytesOf(tampered), {});
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.state, 6);
    EXPECT_EQ(bad.extractedContent, "pay 99 euros\n");
    // A bad signature is a verdict and not a failed call, so there is no error message. The
    // altered text is still returned above, which means that a caller must look at the state
    // before using the content.
    EXPECT_EQ(bad.errorMessage(), std::nullopt);

    GnuPGTestHome friendHome;
    const std::string stranger = friendHome.generateKey("Sue <sue@example.org>");
    const auto signedByStranger =
        friendHome.gpg({"--clear-sign", "--local-user", stranger}, "hi\n");
    ASSERT_EQ(signedByStranger.status, 0);
    const auto missing =
        gnupg().verify(SignatureKind::clearSigned, bytesOf(signedByStranger.out), {});
    EXPECT_FALSE(missing.valid);
    EXPECT_EQ(missing.state, 7);

    const auto notOpenPGP = gnupg().verify(SignatureKind::opaque, bytesOf("plain words"), {});
    EXPECT_FALSE(notOpenPGP.valid);
    // Input that is no OpenPGP at all shares state 7 with a missing key. The error message, which
    // is set here because the call itself failed, shows what went wrong.
    EXPECT_EQ(notOpenPGP.state, 7);
    ASSERT_TRUE(notOpenPGP.errorMessage().has_value());
    EXPECT_TRUE(notOpenPGP.errorMessage()->starts_with("Verification failed: "));
}

struct FateCase {
    const char* name;
    // Holds a whole armored message, either clear-signed or signed and encrypted, and not a
    // signature on its own.
    std::string signature;
    std::int64_t state;
};

// On GPGME's own results: a genuine signature by a key that has since expired or been revoked
// is told apart from content that no longer matches, in a signed and in an encrypted message.
TEST(GPGMEHelperTest, AKeysLaterFateIsToldApartFromTamperedContent) {
    // Another test uses the same user ID in the shared keyring. The fingerprint keeps the two keys
    // apart in the export and in the encryption below.
    const std::string reader = home().generateKey("Dora <dora@example.org>");
    // Signing happens in this separate home, which never learns of the revocations. The signatures
    // are therefore genuine, and only the shared keyring sees what becomes of the keys later.
    GnuPGTestHome signers;
    ASSERT_EQ(signers.gpg({"--import"}, home().exportPublicKey(reader)).status, 0);
    const std::string expiring =
        signers.generateExpiringKey("Eli <eli@example.org>", std::chrono::seconds(2));
    const std::string revoked = signers.generateKey("Rex <rex@example.org>");
    const std::string superseded = signers.generateKey("Sam <sam@example.org>");
    ASSERT_EQ(expiring.size(), 40U);
    const auto signedBy = [&signers](const std::string& signer, bool encrypted,
                                     const std::string& recipient) {
        // The exclamation mark makes gpg sign with exactly this key instead of picking a subkey by
        // itself.
        std::vector<std::string> arguments{"--armor", "--local-user", signer + "!"};
        if (encrypted) {
            arguments.insert(arguments.end(), {"--trust-model", "always", "--sign", "--encrypt",
                                               "--recipient", recipient});
        } else {
            arguments.emplace_back("--clear-sign");
        }
        const auto made = signers.gpg(arguments, "pay 10 euros\n");
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out;
    };
    // The messages are made before any key is revoked, and those of the expiring key must be ready
    // within its two seconds, because gpg refuses to sign with an expired key.
    const std::string byExpiring = signedBy(expiring, false, reader);
    const std::string byRevoked = signedBy(revoked, false, reader);
    const std::string bySuperseded = signedBy(superseded, false, reader);
    const std::string encryptedByExpiring = signedBy(expiring, true, reader);
    const std::string encryptedByRevoked = signedBy(revoked, true, reader);
    for (const std::string& key : {expiring, revoked, superseded}) {
        ASSERT_EQ(home().gpg({"--import"}, signers.exportPublicKey(key)).status, 0);
    }
    // The public keys have to be in the keyring already, since gpg cannot apply a revocation
    // certificate to a key it does not have. This is why the loop above imports them first.
    ASSERT_EQ(home().gpg({"--import"}, signers.revocationCertificate(revoked)).status, 0);
    ASSERT_EQ(home().gpg({"--import"}, signers.supersedingRevocationCertificate(superseded)).status,
              0);
    // The expiring key ends two seconds after it was made.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // The message is taken by value, so the genuine text used by the first cases stays as it was.
    const auto tampered = [](std::string message) {
        message.replace(message.find("10"), 2, "99");
        return message;
    };
    // The last two cases fix the precedence: when the content no longer matches, the state is bad
    // whatever happened to the key. Reporting only the expiry would hide the changed amount.
    const FateCase signedCases[] = {
        {"expired key", byExpiring, signatureStateExpired},
        {"revoked key", byRevoked, signatureStateRevoked},
        // GnuPG does not tell a soft revocation from a hard one in a verification.
        {"key revoked as superseded", bySuperseded, signatureStateRevoked},
        {"expired key, tampered", tampered(byExpiring), signatureStateBad},
        {"revoked key, tampered", tampered(byRevoked), signatureStateBad},
    };
    for (const FateCase& test : signedCases) {
        SCOPED_TRACE(test.name);
        const auto verdict =
            gnupg().verify(SignatureKind::clearSigned, bytesOf(test.signature), {});
        EXPECT_EQ(verdict.state, test.state);
        EXPECT_FALSE(verdict.valid);
    }
    const FateCase encryptedCases[] = {
        {"encrypted, expired key", encryptedByExpiring, signatureStateExpired},
        {"encrypted, revoked key", encryptedByRevoked, signatureStateRevoked},
    };
    for (const FateCase& test : encryptedCases) {
        SCOPED_TRACE(test.name);
        const auto decrypted = gnupg().decryptData(bytesOf(test.signature));
        ASSERT_TRUE(decrypted) << (decrypted ? "" : decrypted.error().message);
        // Decryption itself succeeds, because the reader's key is in order. The fate of the
        // signer's key shows only in the signature fields.
        EXPECT_EQ(decrypted->signatureState, test.state);
        EXPECT_FALSE(decrypted->signatureValid);
    }
}

TEST(GPGMEHelperTest, ThePinentryAnswerSignsAndACancelledPromptFails) {
    const std::string guarded =
        home().generateKey("Pia <pia@example.org>", KeyType::ed25519, "correct horse");
    home().setPinentryAnswer("correct horse");
    const int promptsBefore = home().pinentryPromptCount();
    const auto signedData = gnupg().sign(SignatureKind::detached, bytesOf("data"), guarded);
    ASSERT_TRUE(signedData.has_value()) << signedData.error().message;
    // The higher count proves that the passphrase came through the pinentry. Without it, signing
    // could have succeeded with a key that asked for nothing.
    EXPECT_GT(home().pinentryPromptCount(), promptsBefore);

    home().setPinentryCancels();
    // With a display set, the failure cannot be put down to a missing desktop session, so only the
    // cancellation is left to report. The signing must ask again here: a passphrase remembered
    // from the call above would make it succeed.
    const ScopedVariable x11("DISPLAY", ":42");
    const auto cancelled = gnupg().sign(SignatureKind::detached, bytesOf("data"), guarded);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message, PassphrasePrompt::cancelledMessage);
    EXPECT_NE(cancelled.error().code, 0);
}

// A user logged in to a Wayland desktop learns that the pinentry could not open there, and which
// one it was; without any display, that there is no desktop session.
TEST(GPGMEHelperTest, APromptThatCouldNotOpenNamesThePinentryAndTheSession) {
    const std::string guarded =
        home().generateKey("Wim <wim@example.org>", KeyType::ed25519, "guarded");
    home().setPinentryCannotOpen();
    // X11 is out of the picture in both rounds, so the Wayland variables alone decide whether a
    // desktop session exists.
    const ScopedVariable x11("DISPLAY", std::nullopt);
    const std::string pinentry =
        std::filesystem::canonical(home().gnupgHome() + "/scripted-pinentry.sh");
    for (const bool wayland : {true, false}) {
        SCOPED_TRACE(wayland ? "on Wayland" : "without a display");
        const auto display = wayland ? std::optional<std::string>("wayland-7") : std::nullopt;
        const ScopedVariable waylandDisplay("WAYLAND_DISPLAY", display);
        // In the round without a display, display is empty, so this variable is unset together
        // with WAYLAND_DISPLAY.
        const ScopedVariable sessionType("XDG_SESSION_TYPE",
                                         wayland ? std::optional<std::string>("wayland") : display);
        const auto failed = gnupg().sign(SignatureKind::detached, bytesOf("data"), guarded);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().errorCode, "connector.error.passphrase_prompt_unavailable");
        // The error code is the same in both rounds; the session type and the pinentry path are
        // filled in only when there is a session. The message follows them: it is built from both
        // on Wayland and is the fixed text otherwise.
        EXPECT_EQ(failed.error().sessionType, wayland ? "wayland" : "");
        EXPECT_EQ(failed.error().pinentryProgram, wayland ? pinentry : "");
        const std::string expected = wayland ? PromptSession{"wayland", pinentry}.englishMessage()
                                             : PassphrasePrompt::impossibleMessage;
        EXPECT_EQ(failed.error().message, expected);
    }
}

TEST(GPGMEHelperTest, FriendsKeysImportedHereAreKnownAsPublicOnly) {
    GnuPGTestHome friendHome;
    const std::string friendKey = importedFriendKey(friendHome, "Gil <gil@example.org>");
    const auto key = gnupg().findKeyByKeyId(friendKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_FALSE(key->hasSecretKey);
    const auto secret = gnupg().listSecretKeys();
    ASSERT_TRUE(secret.has_value());
    // The secret key stayed in the friend's home, so the key must be missing from this list
    // altogether and not merely be marked as public.
    EXPECT_TRUE(std::ranges::none_of(
        *secret, [&](const GPGMEKeyInfo& info) { return info.fingerprint == friendKey; }));
}

} // namespace
} // namespace ondrik
