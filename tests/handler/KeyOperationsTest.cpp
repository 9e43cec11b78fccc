/*
 * Drives key listing, lookup, import, export, encryption, decryption, signing and verification
 * through the connector's request handler and checks the answers against the gpg command line.
 * Tests build a request, pass it to perform, and often let gpg read the result or produce the
 * input. They work on one shared home whose keys pile up from test to test, so each makes the keys
 * it needs and looks them up by fingerprint. Separate temporary homes play the correspondent,
 * whose secret keys the shared home must not hold. The last test calls the conversion functions
 * directly, without a handler.
 */
#include "handler/KeyOperations.h"

#include "HandlerCall.h"
#include "gpgme/GPGMEHelper.h"
#include "handler/GPGConnectorRequestHandler.h"
#include "support/GnuPGTestHome.h"
#include "support/SharedGnuPGHome.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iomanip>
#include <map>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::GnuPGTestHome;
using testing::SharedGnuPGHome;

// Registration has to happen before the tests run, which a namespace-scope initializer ensures.
// GoogleTest owns the environment from then on, so nothing here deletes it.
const auto* const sharedHome = ::testing::AddGlobalTestEnvironment(new SharedGnuPGHome);

GnuPGTestHome& home() {
    return SharedGnuPGHome::home();
}

SecureBytes bytes(std::string_view text) {
    return SecureBytes(text);
}

GPGConnectorRequest request(const char* operation) {
    return testing::requestFor(operation);
}

// The handler is built on the first call, inside a running test, and then serves all later calls.
// Keeping one handler matters: whatever it remembers between requests is what the first test tries
// to catch out of date.
GPGConnectorResponse perform(const GPGConnectorRequest& call) {
    static GPGConnectorRequestHandler handler(testing::onSystemGnuPG());
    return testing::performRequest(handler, call);
}

// The listing is compared as text before and after an operation. It covers public keys only, so a
// change to secret keys alone would not show here.
std::string keyringListing() {
    return home().gpg({"--with-colons", "--fingerprint", "--list-keys"}).out;
}

// Keys found while the keyring's files had not changed for a second may be remembered.
void letTheKeyringSettle() {
    // The 100 ms beyond the full second are a margin, so that a key looked up next may really be
    // remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

// Follows one pattern several times: use a key through the connector, change the keyring with gpg,
// then ask the same handler again and expect the new state.
TEST(KeyOperationsTest, KeysChangedWithGnuPGBehindTheConnectorsBackAreSeenByTheNextRequest) {
    const std::string own = home().generateKey("Dora <dora@example.org>");
    auto sign = request("sign");
    sign.data = bytes("signed before and after");
    sign.signerFingerprint = own;
    sign.signatureKind = "detached";
    auto encrypt = request("encrypt");
    encrypt.data = bytes("to whom it may concern");
    encrypt.recipientFingerprints = std::vector<std::string>{own};
    // Generating the key has just changed the keyring's files. Without this wait the following
    // requests might remember nothing, and the test would pass without trying the stale case.
    letTheKeyringSettle();
    ASSERT_TRUE(perform(sign).ok);
    ASSERT_TRUE(perform(encrypt).ok);

    // The friend's key is made in a home of its own, so that it first reaches the shared keyring
    // through gpg's import and not through the connector.
    GnuPGTestHome friendHome;
    const std::string friendKey = friendHome.generateKey("Emil <emil@example.org>");
    ASSERT_EQ(home().gpg({"--import"}, friendHome.exportPublicKey(friendKey)).status, 0);
    // The local signature makes the imported key valid for this home. Without it encryption to the
    // key is refused, as a later test shows.
    ASSERT_EQ(home().gpg({"--quick-lsign-key", friendKey}).status, 0);
    encrypt.recipientFingerprints = std::vector<std::string>{own, friendKey};
    const auto toBoth = perform(encrypt);
    EXPECT_TRUE(toBoth.ok) << toBoth.error.value_or("");

    auto find = request("findKey");
    find.fingerprint = own;
    // The date is copied out while the temporary response still exists. Binding it by reference
    // would leave it dangling at the end of this statement.
    const auto before = perform(find).keys->front().expirationDate;
    ASSERT_EQ(home().gpg({"--quick-set-expire", own, "3y"}).status, 0);
    const auto after = perform(find).keys->front().expirationDate;
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(before, after);

    // Each key was just used, and so remembered, before gpg took it away.
    letTheKeyringSettle();
    ASSERT_TRUE(perform(sign).ok);
    // Only the secret half goes, so the public key is still in the keyring and the refusal below
    // must come from the missing secret key.
    ASSERT_EQ(home().gpg({"--yes", "--delete-secret-keys", own}).status, 0);
    EXPECT_EQ(perform(sign).error, "Signing key not found");
    letTheKeyringSettle();
    // With the friend as the only recipient, the error after the deletion can name no other key.
    encrypt.recipientFingerprints = std::vector<std::string>{friendKey};
    ASSERT_TRUE(perform(encrypt).ok);
    ASSERT_EQ(home().gpg({"--yes", "--delete-keys", friendKey}).status, 0);
    EXPECT_EQ(perform(encrypt).error, "Key not found: " + friendKey);
}

TEST(KeyOperationsTest, ListsOwnAndImportedKeysAndFindsThem) {
    const std::string own = home().generateKey("Lena <lena@example.org>");
    GnuPGTestHome friendHome;
    const std::string friendKey = friendHome.generateKey("Finn <finn@example.org>");
    ASSERT_EQ(home().gpg({"--import"}, friendHome.exportPublicKey(friendKey)).status, 0);

    const auto listed = perform(request("listKeys"));
    ASSERT_TRUE(listed.ok) << listed.error.value_or("");
    // The shared home may hold keys of other tests, so the test looks its own two up by
    // fingerprint and asserts neither a count nor an order. A missing key makes at() throw, which
    // fails the test.
    std::map<std::string, bool> secretByFingerprint;
    for (const auto& key : *listed.keys) {
        secretByFingerprint[key.fingerprint] = key.hasSecretKey;
    }
    EXPECT_EQ(secretByFingerprint.at(own), true);
    EXPECT_EQ(secretByFingerprint.at(friendKey), false);

    auto find = request("findKey");
    find.fingerprint = own;
    const auto found = perform(find);
    ASSERT_TRUE(found.ok);
    ASSERT_EQ(found.keys->size(), 1U);
    EXPECT_EQ(found.keys->front().userIDs, std::vector<std::string>{"Lena <lena@example.org>"});
    EXPECT_EQ(found.keys->front().algorithm, "EdDSA");

    // Forty hexadecimal digits have the form of a fingerprint, so this is refused because no such
    // key is found, unlike the request below that names no key at all.
    find.fingerprint = std::string(40, 'A');
    EXPECT_EQ(perform(find).error, "Key not found: " + std::string(40, 'A'));
    EXPECT_EQ(perform(request("findKey")).error, "Missing key identifier");
}

TEST(KeyOperationsTest, ExportsAndImportsOnlyOneValidatedPublicKey) {
    const std::string own = home().generateKey("Edda <edda@example.org>");
    auto exportRequest = request("exportPublicKey");
    exportRequest.fingerprint = own;
    const auto exported = perform(exportRequest);
    ASSERT_TRUE(exported.ok);
    EXPECT_TRUE(exported.data->view().starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    exportRequest.fingerprint = std::string(40, 'B');
    const auto unknown = perform(exportRequest);
    // For an unknown key only the failure and some error text are required; the wording is left
    // open.
    EXPECT_FALSE(unknown.ok);
    EXPECT_FALSE(unknown.error.value_or("").empty());

    GnuPGTestHome friendHome;
    const std::string friendKey = friendHome.generateKey("Ivo <ivo@example.org>");
    const std::string secondKey = friendHome.generateKey("Ina <ina@example.org>");
    const std::string rejected =
        "Import one public key only. Import private keys directly with the system GPG key manager.";
    const std::string before = keyringListing();
    // Three kinds of input get the same refusal: a secret key, two public keys in one payload, and
    // bytes that are not a key. The pair shows that a payload of individually importable keys is
    // refused as a whole.
    for (const std::string& offered :
         {friendHome.exportSecretKey(friendKey),
          friendHome.exportPublicKey(friendKey) + friendHome.exportPublicKey(secondKey),
          std::string("\x99\x01\x0d random bytes", 17)}) {
        auto import = request("importPublicKey");
        import.data = bytes(offered);
        EXPECT_EQ(perform(import).error, rejected);
    }
    // An equal listing shows that nothing was imported before a refusal, for instance the first
    // key of the pair.
    EXPECT_EQ(keyringListing(), before);

    auto import = request("importPublicKey");
    import.data = bytes(friendHome.exportPublicKey(friendKey));
    const auto imported = perform(import);
    ASSERT_TRUE(imported.ok) << imported.error.value_or("");
    EXPECT_EQ(imported.fingerprint, friendKey);
    EXPECT_EQ(perform(request("importPublicKey")).error, "Missing public key");
}

// gpg's dotlock on the keybox, held by a live process (this one), until it goes.
class HeldKeyboxLock {
public:
    // Writes the process ID right-aligned in ten columns, then the host name, each on its own
    // line; process 4321 is written as six spaces and 4321. gpg clears away a lock whose process
    // on the same host is gone, so both values must be those of this running process.
    explicit HeldKeyboxLock(const std::string& gnupgHome) : path_(gnupgHome + "/pubring.kbx.lock") {
        // The array starts zeroed and its last byte is withheld from gethostname, so the name
        // stays terminated even if it is cut short.
        std::array<char, 256> node{};
        ::gethostname(node.data(), node.size() - 1);
        // The width applies to the process ID alone. The temporary stream closes at the end of the
        // statement, so the lock file is complete before any request runs.
        std::ofstream(path_) << std::setw(10) << ::getpid() << "\n" << node.data() << "\n";
    }
    // Runs even when an assertion leaves the test early. A lock left behind would make later
    // imports into the shared home fail.
    ~HeldKeyboxLock() { std::filesystem::remove(path_); }
    // A copy would remove the lock file in its own destructor while the first object still counts
    // on it.
    HeldKeyboxLock(const HeldKeyboxLock&) = delete;
    HeldKeyboxLock& operator=(const HeldKeyboxLock&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(KeyOperationsTest, AnImportIntoALockedKeyringFailsAtOnceNamingTheLockAndItsHolder) {
    GnuPGTestHome friendHome;
    auto import = request("importPublicKey");
    import.data =
        bytes(friendHome.exportPublicKey(friendHome.generateKey("Uli <uli@example.org>")));
    // The lock is taken only after the friend's key has been generated and exported, and it
    // concerns the shared home alone.
    const HeldKeyboxLock lock(home().gnupgHome());
    // Waiting for the lock would take the whole time limit and end with another code.
    const auto refused = perform(import);
    EXPECT_FALSE(refused.ok);
    // The code tells this refusal apart from a timeout, and the text must name this process and
    // the very path of the lock file.
    EXPECT_EQ(refused.errorCode, "connector.error.keyring_locked");
    EXPECT_EQ(refused.error, "GnuPG's keyring is locked by process " + std::to_string(::getpid()) +
                                 " (" + lock.path() +
                                 "), so the operation was stopped instead of waiting for it.");
}

TEST(KeyOperationsTest, AFriendsKeyImportedWholeCanBeEncryptedToOnceCertified) {
    // The fingerprint is not needed, but the home must own a secret key with which to certify the
    // friend's key below, also when this test runs alone.
    home().generateKey("Olga <olga@example.org>");
    GnuPGTestHome friendHome;
    const std::string friendKey = friendHome.generateKey("Pia <pia@example.org>");
    auto import = request("importPublicKey");
    import.data = bytes(friendHome.exportPublicKey(friendKey));
    ASSERT_TRUE(perform(import).ok);
    ASSERT_EQ(home().gpg({"--quick-sign-key", friendKey}).status, 0);

    // The encryption subkey must have come along with the validated key.
    auto encrypt = request("encrypt");
    encrypt.data = bytes("for a friend");
    encrypt.recipientFingerprints = std::vector<std::string>{friendKey};
    const auto encrypted = perform(encrypt);
    ASSERT_TRUE(encrypted.ok) << encrypted.error.value_or("");
    // Only the friend's home has the secret key, so decrypting there proves the message was
    // encrypted to the friend and not to a key of the shared home.
    const auto decrypted = friendHome.gpg({"--decrypt"}, std::string(encrypted.data->view()));
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, "for a friend");
}

TEST(KeyOperationsTest, EncryptsForGnuPGAndDecryptsWhatGnuPGEncrypted) {
    const std::string own = home().generateKey("Cleo <cleo@example.org>");
    auto encrypt = request("encrypt");
    encrypt.data = bytes("for my eyes only");
    encrypt.recipientFingerprints = std::vector<std::string>{own};
    const auto armored = perform(encrypt);
    ASSERT_TRUE(armored.ok) << armored.error.value_or("");
    EXPECT_TRUE(armored.data->view().starts_with("-----BEGIN PGP MESSAGE-----"));
    const auto decryptedByGnuPG = home().gpg({"--decrypt"}, std::string(armored.data->view()));
    ASSERT_EQ(decryptedByGnuPG.status, 0) << decryptedByGnuPG.err;
    EXPECT_EQ(decryptedByGnuPG.out, "for my eyes only");

    // The same request is reused with one field changed, so the missing armor header can only come
    // from this switch.
    encrypt.armor = false;
    const auto binary = perform(encrypt);
    ASSERT_TRUE(binary.ok);
    EXPECT_FALSE(binary.data->view().starts_with("-----BEGIN"));

    // Every entry is a valid recipient, so only their number can be the reason for the refusal. A
    // request without a recipient list gets the same answer.
    encrypt.recipientFingerprints = std::vector<std::string>(257, own);
    EXPECT_EQ(perform(encrypt).error, "Invalid recipient key count");
    encrypt.recipientFingerprints.reset();
    EXPECT_EQ(perform(encrypt).error, "Invalid recipient key count");

    GnuPGTestHome friendHome;
    // This key is imported but never signed by a key of the shared home. The expected prefix shows
    // that the refusal comes from the encryption itself, not from the lookup, which would say that
    // the key was not found.
    const std::string uncertified = friendHome.generateKey("Ugo <ugo@example.org>");
    ASSERT_EQ(home().gpg({"--import"}, friendHome.exportPublicKey(uncertified)).status, 0);
    encrypt.recipientFingerprints = std::vector<std::string>{uncertified};
    const auto refused = perform(encrypt);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.value_or("").starts_with("Encryption failed: ")) << *refused.error;

    const auto byGnuPG = home().gpg({"--armor", "--encrypt", "--recipient", own}, "written by gpg");
    ASSERT_EQ(byGnuPG.status, 0);
    auto decrypt = request("decrypt");
    decrypt.data = bytes(byGnuPG.out);
    const auto decrypted = perform(decrypt);
    ASSERT_TRUE(decrypted.ok) << decrypted.error.value_or("");
    EXPECT_EQ(decrypted.data->view(), "written by gpg");
    // A message that is encrypted but not signed decrypts successfully and is reported as
    // unsigned, not as carrying a bad signature.
    EXPECT_EQ(decrypted.wasSigned, false);
    EXPECT_EQ(decrypted.signatureState, "notSigned");

    // Zero bytes of plaintext are a case of their own: the request is answered with an error, not
    // with empty data.
    const auto empty = home().gpg({"--armor", "--encrypt", "--recipient", own}, "");
    decrypt.data = bytes(empty.out);
    EXPECT_EQ(perform(decrypt).error, "GPG returned an invalid response.");
}

TEST(KeyOperationsTest, SignaturesOfEveryKindVerifyWithGnuPGAndBackAgain) {
    const std::string own = home().generateKey("Siri <siri@example.org>");
    const std::string text = "signed words\n";
    for (const char* kind : {"detached", "cleartext", "inline"}) {
        auto sign = request("sign");
        sign.data = bytes(text);
        sign.signerFingerprint = own;
        sign.signatureKind = kind;
        const auto signedResponse = perform(sign);
        ASSERT_TRUE(signedResponse.ok) << kind << ": " << signedResponse.error.value_or("");
        const std::string signature(signedResponse.data->view());

        auto verify = request("verify");
        verify.signatureKind = kind;
        // Comparing the view compares characters; comparing the bare pointer with the literal
        // would compare addresses.
        if (std::string_view(kind) == "detached") {
            // gpg needs the signature and the signed text as two separate inputs, so both go into
            // files here. The other kinds carry their text and fit on standard input.
            const std::string dataPath = home().home() + "/signed.txt";
            std::ofstream(dataPath) << text;
            const std::string signaturePath = home().home() + "/signed.txt.asc";
            std::ofstream(signaturePath) << signature;
            EXPECT_EQ(home().gpg({"--verify", signaturePath, dataPath}).status, 0);
            verify.data = bytes(text);
            verify.signature = bytes(signature);
        } else {
            EXPECT_EQ(home().gpg({"--verify"}, signature).status, 0) << kind;
            // For cleartext and inline signatures the signed message itself travels as data, and
            // the separate signature field stays unset.
            verify.data = bytes(signature);
        }
        const auto verified = perform(verify);
        ASSERT_TRUE(verified.ok) << verified.error.value_or("");
        EXPECT_EQ(verified.signatureValid, true);
        EXPECT_EQ(verified.signatureState, "valid");
        // The signer is reported by the full fingerprint, despite the field's name.
        EXPECT_EQ(verified.signerKeyID, own);
        // Signed text comes back only for the kinds that contain it; a detached signature has none
        // to return.
        EXPECT_EQ(verified.data.has_value(), std::string_view(kind) != "detached");
    }
}

TEST(KeyOperationsTest, AnInlineSignedMessageOfAnyBytesComesBackWhole) {
    const std::string own = home().generateKey("Ida <ida@example.org>");
    // The length must be given because the first byte is zero; without it the string would be
    // empty. The count is 3 bytes, then 8 for the spaced word, 1 more, and 6 at the end, which
    // makes 18.
    const std::string binary("\x00\xff\xfe signed \x80 bytes", 18);
    auto sign = request("sign");
    sign.data = bytes(binary);
    sign.signerFingerprint = own;
    sign.signatureKind = "inline";
    const auto signedResponse = perform(sign);
    ASSERT_TRUE(signedResponse.ok) << signedResponse.error.value_or("");

    auto verify = request("verify");
    verify.signatureKind = "inline";
    // Payloads are owned by their message, so the request gets its own copy and the signing
    // response keeps its data.
    verify.data = signedResponse.data->clone();
    const auto verified = perform(verify);
    ASSERT_TRUE(verified.ok) << verified.error.value_or("");
    EXPECT_EQ(verified.signatureValid, true);
    ASSERT_TRUE(verified.data.has_value());
    EXPECT_EQ(verified.data->view(), binary);
}

// Latin-1 mail is common: its cleartext signature is not UTF-8, and gpg's bytes come back as
// they are.
TEST(KeyOperationsTest, ACleartextSignatureOfLatin1TextComesBackAsGnuPGMadeIt) {
    const std::string own = home().generateKey("Lea <lea@example.org>");
    // A hexadecimal escape takes in every hex digit that follows, so the characters after these
    // two must not be hex digits; here they are a space and a v. A byte e9 followed by a space is
    // not valid UTF-8.
    const std::string latin1 = "caf\xe9 na\xefve\nsecond\n";
    auto sign = request("sign");
    sign.data = bytes(latin1);
    sign.signerFingerprint = own;
    sign.signatureKind = "cleartext";
    const auto signedResponse = perform(sign);
    ASSERT_TRUE(signedResponse.ok) << signedResponse.error.value_or("");
    const std::string signature(signedResponse.data->view());
    // The text can be searched for unchanged because neither line starts with a dash, which
    // cleartext signing would escape.
    EXPECT_NE(signature.find(latin1), std::string::npos) << signature;
    EXPECT_EQ(home().gpg({"--verify"}, signature).status, 0);

    auto verify = request("verify");
    verify.signatureKind = "cleartext";
    verify.data = bytes(signature);
    const auto verified = perform(verify);
    ASSERT_TRUE(verified.ok) << verified.error.value_or("");
    EXPECT_EQ(verified.signatureValid, true);
    ASSERT_TRUE(verified.data.has_value());
    EXPECT_EQ(verified.data->view(), latin1);
}

// A passphrase nobody ever types must not keep every later request waiting.
TEST(KeyOperationsTest, ASignatureOutlivingTheTimeLimitIsStoppedAndTheNextOneWorks) {
    const std::string passphrase = "tim's passphrase";
    const std::string own =
        home().generateKey("Tim <tim@example.org>", testing::KeyType::ed25519, passphrase);
    // A handler of its own carries the two-second limit, so the shared handler keeps its usual
    // one.
    HandlerDependencies dependencies = testing::onSystemGnuPG();
    dependencies.operationTimeLimit = std::chrono::seconds(2);
    GPGConnectorRequestHandler handler(std::move(dependencies));
    auto sign = request("sign");
    sign.data = bytes("sign this");
    sign.signerFingerprint = own;
    sign.signatureKind = "detached";

    // The key has a passphrase, so signing must ask for it, and a pinentry that holds back its
    // answer keeps the operation from finishing.
    home().setPinentryHolds();
    const auto stopped = testing::performRequest(handler, sign);
    EXPECT_EQ(stopped.error,
              "GnuPG did not finish within 2 seconds, so the operation was stopped.");
    EXPECT_EQ(stopped.errorCode, "connector.error.gnupg_timed_out");
    // The second request goes to the same handler, which shows that the stopped operation does not
    // block it.
    home().setPinentryAnswer(passphrase);
    const auto signedResponse = testing::performRequest(handler, sign);
    EXPECT_TRUE(signedResponse.ok) << signedResponse.error.value_or("");
}

TEST(KeyOperationsTest, ABadSignatureIsAnAnswerAndMalformedRequestsAreRefused) {
    const std::string own = home().generateKey("Bea <bea@example.org>");
    const auto clear = home().gpg({"--clear-sign", "--local-user", own}, "owe 5\n");
    ASSERT_EQ(clear.status, 0);
    std::string tampered = clear.out;
    // The replacement has the same length and touches only the signed text. The message still
    // parses, but its signature no longer matches.
    tampered.replace(tampered.find("owe 5"), 5, "owe 9");
    auto verify = request("verify");
    verify.signatureKind = "cleartext";
    verify.data = bytes(tampered);
    const auto bad = perform(verify);
    // The request succeeds because verification was carried out; the verdict is in the signature
    // fields. A caller must not read ok as a valid signature.
    ASSERT_TRUE(bad.ok) << bad.error.value_or("");
    EXPECT_EQ(bad.signatureValid, false);
    EXPECT_EQ(bad.wasSigned, true);
    EXPECT_EQ(bad.signatureState, "invalid");

    // Kinds are matched by exact case, so the capital letter alone makes this one unsupported.
    verify.signatureKind = "Detached";
    EXPECT_EQ(perform(verify).error, "Unsupported signature kind");
    verify.signatureKind = "detached";
    EXPECT_EQ(perform(verify).error, "Missing detached signature");
    // One field is filled in at a time, which also fixes the order of the checks: data first, then
    // the signer, then the kind.
    auto sign = request("sign");
    EXPECT_EQ(perform(sign).error, "Missing data to sign");
    sign.data = bytes("x");
    EXPECT_EQ(perform(sign).error, "Missing signer fingerprint");
    sign.signerFingerprint = own;
    EXPECT_EQ(perform(sign).error, "Unsupported signature kind");
    // The detached signature is still missing too, so this answer shows that the signed data is
    // checked before it.
    verify.data.reset();
    EXPECT_EQ(perform(verify).error, "Missing signed data");
    EXPECT_EQ(perform(request("decrypt")).error, "Missing encrypted message");
    EXPECT_EQ(perform(request("encrypt")).error, "Missing plaintext");
    const auto missing = perform(request("exportPublicKey"));
    EXPECT_EQ(missing.error, "Missing fingerprint");
    EXPECT_EQ(missing.errorCode, "connector.error.invalid_request");
}

TEST(KeyConversionTest, AKeyWithoutCreationDateGetsTheDistantPastAndStateNamesMap) {
    GPGMEKeyInfo info;
    info.fingerprint = "abc";
    const auto key = KeyOperations::keyFromInfo(info, std::nullopt);
    // The value lies 63,114,076,800 / 86,400 = 730,487 days, about two thousand years, before the
    // reference date, so a missing date cannot be taken for a recent one.
    EXPECT_EQ(key.creationDate.secondsSinceReferenceDate, -63'114'076'800);
    EXPECT_FALSE(key.expirationDate.has_value());
    EXPECT_EQ(key.fingerprint, "abc");
    EXPECT_TRUE(KeyOperations::keyFromInfo(info, true).hasSecretKey);
    // Besides the known states the table tries one number above them and one below. Both fall back
    // to the name that state 2 has.
    const std::vector<std::pair<std::int64_t, const char*>> names{
        {0, "notSigned"},      {1, "valid"},           {2, "error"},
        {3, "validUntrusted"}, {4, "validExpiredKey"}, {5, "validRevokedKey"},
        {6, "invalid"},        {7, "error"},           {-1, "error"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(KeyOperations::signatureStateName(state), name) << state;
    }
}

} // namespace
} // namespace ondrik
