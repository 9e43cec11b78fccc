/*
 * Exercises changes to existing keys, which the connector carries out in two steps: a preparation
 * that issues a one-time token, then the same change sent again with that token. The fixture's
 * prepare and redeem perform the steps one by one, and confirmed joins them for tests about the
 * change itself. Results are checked in the returned key, in gpg's own listing, or by using the
 * key with gpg. Other tests misuse tokens by altering parameters, reusing them, sending them with
 * another operation or letting them expire. The GnuPG home is shared, so each test generates its
 * own keys.
 */
#include "HandlerCall.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/PassphrasePrompt.h"
#include "platform/Log.h"
#include "support/GnuPGTestHome.h"
#include "support/LogCapture.h"
#include "support/ScopedVariable.h"
#include "support/SharedGnuPGHome.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace ondrik {
namespace {

using testing::GnuPGTestHome;
using testing::SharedGnuPGHome;

// The variable exists only so that the environment is registered during static initialization,
// ahead of the tests.
const auto* const sharedHome = ::testing::AddGlobalTestEnvironment(new SharedGnuPGHome);

GnuPGTestHome& home() {
    return SharedGnuPGHome::home();
}

// These texts are compared in full, so a change of wording in the handler has to be made here too.
constexpr const char* mismatch = "The OpenPGP confirmation does not match this operation and key.";
constexpr const char* consumed = "The OpenPGP confirmation is invalid or was already used.";
constexpr const char* notGranted = "This lifecycle operation must be completed with GnuPG's own "
                                   "key management (gpg --edit-key) or a desktop key manager";

using testing::LogCapture;

// GoogleTest builds a new fixture for each test, so every test has its own handler and log
// capture, while the GnuPG home and its keys carry over.
class LifecycleFlowTest : public ::testing::Test {
protected:
    GPGConnectorResponse perform(const GPGConnectorRequest& request) {
        return testing::performRequest(handler_, request);
    }

    // The lifecycle request for key, with the operation's parameters still to fill.
    static GPGConnectorRequest change(const char* operation, const std::string& key) {
        auto request = testing::requestFor(operation);
        request.fingerprint = key;
        return request;
    }

    // Turns a change into its preparation: the operation's name moves to confirmationOperation and
    // the other fields stay as they are, so the token is issued for exactly these parameters.
    // Working on a copy leaves the caller's request ready for redeem.
    GPGConnectorResponse prepare(const GPGConnectorRequest& request) {
        auto preparation = testing::copyOf(request);
        preparation.confirmationOperation = request.operation;
        preparation.operation = "prepareLifecycleMutation";
        return perform(preparation);
    }

    // Sends the change under its own operation name with the token added. The copy keeps the token
    // out of the caller's request, which can then be prepared or redeemed again.
    GPGConnectorResponse redeem(const GPGConnectorRequest& request, const std::string& token) {
        auto redemption = testing::copyOf(request);
        redemption.destructiveConfirmationToken = token;
        return perform(redemption);
    }

    // Prepares the change, then sends it with the issued token.
    GPGConnectorResponse confirmed(const GPGConnectorRequest& request) {
        auto prepared = prepare(request);
        EXPECT_TRUE(prepared.ok) << prepared.error.value_or("");
        // A failed EXPECT does not leave the function, so this return keeps the missing token from
        // being read below. A refused preparation also fails the test, so confirmed suits only
        // changes whose preparation must succeed.
        if (!prepared.ok) {
            return prepared;
        }
        auto answer = redeem(request, *prepared.confirmationChallenge);
        // Checked after the redemption, so the token must have stayed out of the log during both
        // steps.
        EXPECT_FALSE(log_.mentions(*prepared.confirmationChallenge));
        return answer;
    }

    std::string keyringListing() {
        return home().gpg({"--with-colons", "--fingerprint", "--list-keys"}).out;
    }

    // Members are built in this order and destroyed in reverse, so the capture exists before the
    // handler and outlives it.
    LogCapture log_;
    GPGConnectorRequestHandler handler_{testing::onSystemGnuPG()};
};

TEST_F(LifecycleFlowTest, ExpirationIsExtendedAndRemoved) {
    const std::string key = home().generateKey("Eli <eli@example.org>");
    auto extend = change("changeExpiration", key);
    const auto target = std::chrono::system_clock::now() + std::chrono::hours(24 * 400);
    // The date is cut to whole seconds before it goes into the request.
    extend.expiresAt = ConnectorDate::fromUnixTime(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(target.time_since_epoch()).count()));
    const auto extended = confirmed(extend);
    ASSERT_TRUE(extended.ok) << extended.error.value_or("");
    ASSERT_EQ(extended.keys->size(), 1U);
    const auto& changed = extended.keys->front();
    EXPECT_EQ(changed.fingerprint, key);
    EXPECT_TRUE(changed.hasSecretKey);
    // The tolerance below is 86,400 seconds, one day, because only the calendar date is expected
    // to survive.
    ASSERT_TRUE(changed.expirationDate.has_value());
    // gpg keeps the date and sets its own time of day.
    EXPECT_NEAR(changed.expirationDate->secondsSinceReferenceDate,
                extend.expiresAt->secondsSinceReferenceDate, 86'400);

    // A request without expiresAt means no expiration, so leaving the field out is what removes
    // the date.
    const auto removed = confirmed(change("changeExpiration", key));
    ASSERT_TRUE(removed.ok) << removed.error.value_or("");
    EXPECT_FALSE(removed.keys->front().expirationDate.has_value());
}

// The expiration field of the primary key ("pub") and of each subkey, by fingerprint.
std::map<std::string, std::string> expirations(const std::string& key) {
    std::map<std::string, std::string> found;
    // The extra option has gpg print a fingerprint record for subkeys as well; without it they
    // could not be told apart in the map.
    std::istringstream listing(
        home().gpg({"--with-colons", "--with-subkey-fingerprint", "--list-keys", key}).out);
    // Carries the date from a key's record to the fingerprint record that follows it, since gpg
    // writes the two on separate lines.
    std::string expiration;
    for (std::string line; std::getline(listing, line);) {
        std::vector<std::string> fields;
        std::istringstream record(line);
        // Empty fields between colons are kept, so positions stay right: a::c splits into a, an
        // empty string and c.
        for (std::string field; std::getline(record, field, ':');) {
            fields.push_back(field);
        }
        // Counting from zero, field 6 is the expiration and field 9 of a fingerprint record is the
        // fingerprint. The size checks keep short records from being read past their end. A key
        // that does not expire yields an empty string.
        if (fields.size() > 6 && (fields[0] == "pub" || fields[0] == "sub")) {
            expiration = fields[6];
        } else if (fields.size() > 9 && fields[0] == "fpr") {
            found[fields[9]] = expiration;
        }
    }
    return found;
}

// A calendar day years from now, which gpg sets at noon UTC.
std::string dayInYears(int years) {
    // Only the year is taken from today, in UTC; any day in 2030 with years = 2 gives 2032-03-01.
    // The first of March exists in every year, so no leap day can make the date invalid.
    const auto today = std::chrono::year_month_day(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    return std::to_string(static_cast<int>(today.year()) + years) + "-03-01";
}

TEST_F(LifecycleFlowTest, SubkeysEndingWithThePrimaryKeyMoveWithItAndOthersKeepTheirOwnDate) {
    const std::string key = home().generateKey("Sue <sue@example.org>");
    std::string sharing;
    // A newly generated key has one subkey here, as the count of three further down confirms, so
    // the entry that is not the primary key is the one wanted.
    for (const auto& [fingerprint, expiration] : expirations(key)) {
        if (fingerprint != key) {
            sharing = fingerprint;
        }
    }
    ASSERT_FALSE(sharing.empty());
    // Loopback mode with an empty passphrase lets gpg work on the unprotected key without starting
    // a pinentry.
    const std::vector<std::string> creation{"--pinentry-mode", "loopback", "--passphrase", "",
                                            "--yes"};
    auto gpgWith = [&](std::vector<std::string> arguments) {
        // The options must stand before the command and its arguments. The vector is taken by
        // value, so the insertion stays inside this call.
        arguments.insert(arguments.begin(), creation.begin(), creation.end());
        // A failed ASSERT leaves only the lambda, not the test; the checks on the resulting dates
        // catch a failed setup as well.
        ASSERT_EQ(home().gpg(arguments).status, 0);
    };
    // The first call dates the primary key alone and the second gives the existing subkey the same
    // day. The subkey added last ends a year later, so it has a date of its own.
    gpgWith({"--quick-set-expire", key, dayInYears(2)});
    gpgWith({"--quick-set-expire", key, dayInYears(2), sharing});
    gpgWith({"--quick-add-key", key, "cv25519", "encr", dayInYears(3)});
    const auto before = expirations(key);
    ASSERT_EQ(before.size(), 3U);
    // The test rests on this equality, because sharing the primary key's date is what should make
    // a subkey move with it.
    ASSERT_EQ(before.at(sharing), before.at(key));

    auto extend = change("changeExpiration", key);
    // Four times 365 days is 1,460 days, which lies beyond both dates set above on any day of the
    // year, so the primary key's date has to change.
    const auto target = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 4);
    extend.expiresAt = ConnectorDate::fromUnixTime(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(target.time_since_epoch()).count()));
    const auto extended = confirmed(extend);
    ASSERT_TRUE(extended.ok) << extended.error.value_or("");

    const auto after = expirations(key);
    EXPECT_NE(after.at(key), before.at(key));
    EXPECT_EQ(after.at(sharing), after.at(key));
    // Skipping the primary key and the sharing subkey leaves the added one, whose date must be
    // exactly what it was.
    for (const auto& [fingerprint, expiration] : before) {
        if (fingerprint != key && fingerprint != sharing) {
            EXPECT_EQ(after.at(fingerprint), expiration) << "own expiration of " << fingerprint;
        }
    }
}

TEST_F(LifecycleFlowTest, AUserIDIsAddedTrimmedAndRevokedAgain) {
    const std::string key = home().generateKey("Ada <ada@example.org>");
    auto add = change("addUserID", key);
    // The spaces and the newline around both values must be gone from the user ID that gpg stores.
    add.name = "  Ada Work  ";
    add.email = " ada@work.example.org\n";
    const auto added = confirmed(add);
    ASSERT_TRUE(added.ok) << added.error.value_or("");
    const auto& userIDs = added.keys->front().userIDs;
    EXPECT_NE(std::ranges::find(userIDs, "Ada Work <ada@work.example.org>"), userIDs.end());

    auto revoke = change("revokeUserID", key);
    // The user ID to revoke is named by its complete text, name and address together.
    revoke.userID = "Ada Work <ada@work.example.org>";
    const auto revoked = confirmed(revoke);
    ASSERT_TRUE(revoked.ok) << revoked.error.value_or("");
    // Comparing the whole list shows both that the revoked user ID is no longer reported and that
    // the first one remains.
    EXPECT_EQ(revoked.keys->front().userIDs, std::vector<std::string>{"Ada <ada@example.org>"});
}

TEST_F(LifecycleFlowTest, ThePassphraseIsChangedThroughPinentryOnly) {
    const std::string key =
        home().generateKey("Pat <pat@example.org>", testing::KeyType::ed25519, "old secret");
    // Changing a passphrase needs both secrets, the old one to unlock the key and the new one to
    // protect it. They reach GnuPG through the pinentry, and the request carries neither.
    home().setPinentryAnswers({"old secret", "new secret"});
    const auto changed = confirmed(change("changePassphrase", key));
    ASSERT_TRUE(changed.ok) << changed.error.value_or("");

    home().setPinentryAnswer("new secret");
    EXPECT_EQ(home().gpg({"--local-user", key, "--detach-sign"}, "data").status, 0);
    // Signing with the new passphrase does not prove that the old one stopped working, so the old
    // one has to fail too.
    home().setPinentryAnswer("old secret");
    EXPECT_NE(home().gpg({"--local-user", key, "--detach-sign"}, "data").status, 0);

    // A payload is refused already at the preparation, so no token is issued for a request that
    // tries to carry a passphrase.
    auto withData = change("changePassphrase", key);
    withData.data = SecureBytes(std::string_view("new secret"));
    EXPECT_EQ(prepare(withData).error, "Passphrases must be entered only in GnuPG pinentry");
}

TEST_F(LifecycleFlowTest, ACancelledPinentryFailsEveryChangeAndLeavesTheKeyringAlone) {
    const std::string key =
        home().generateKey("Cid <cid@example.org>", testing::KeyType::ed25519, "guarded");
    // A second user ID, so that revoking one is allowed; the pinentry answers for it.
    ASSERT_EQ(home().gpg({"--quick-add-uid", key, "Cid Two <cid2@example.org>"}).status, 0);
    // Cancelling starts only after the second user ID was added, because that step needs the
    // passphrase as well.
    home().setPinentryCancels();
    const std::string before = keyringListing();

    auto expire = change("changeExpiration", key);
    // 9e6 seconds are about 104 days, so the date lies well in the future and only the pinentry
    // can stop this change.
    expire.expiresAt = ConnectorDate::fromUnixTime(static_cast<double>(std::time(nullptr)) + 9e6);
    auto add = change("addUserID", key);
    add.name = "Cid Three";
    add.email = "cid3@example.org";
    auto revoke = change("revokeUserID", key);
    revoke.userID = "Cid Two <cid2@example.org>";
    // Requests cannot be copied, so they are moved in one by one; an initializer list would have
    // to copy them.
    std::vector<GPGConnectorRequest> requests;
    requests.push_back(std::move(expire));
    requests.push_back(std::move(add));
    requests.push_back(std::move(revoke));
    requests.push_back(change("changePassphrase", key));
    // Where no prompt could be shown, the user learns that rather than of a cancel.
    for (const bool display : {true, false}) {
        // The pinentry cancels in both passes; only the presence of DISPLAY decides which message
        // and code the user gets.
        const testing::ScopedVariable x11("DISPLAY", display ? std::optional<std::string>(":42")
                                                             : std::nullopt);
        for (const auto& request : requests) {
            // Each change gets a new token in each pass. Since confirmed expects its preparation
            // to succeed, this also shows that preparing needs no passphrase and that the failure
            // belongs to the redemption.
            const auto cancelled = confirmed(request);
            EXPECT_FALSE(cancelled.ok) << request.operation;
            EXPECT_EQ(cancelled.error, display ? PassphrasePrompt::cancelledMessage
                                               : PassphrasePrompt::impossibleMessage)
                << request.operation;
            EXPECT_EQ(cancelled.errorCode, display
                                               ? "connector.error.passphrase_prompt_cancelled"
                                               : "connector.error.passphrase_prompt_unavailable")
                << request.operation;
        }
    }
    // One comparison after all eight attempts, four changes in two passes, is enough, since any
    // lasting change to the public listing would still show.
    EXPECT_EQ(keyringListing(), before);
}

TEST_F(LifecycleFlowTest, TheCertificateWrittenAtCreationRevokesTheKey) {
    const std::string key = home().generateKey("Rex <rex@example.org>");
    const std::string other = home().generateKey("Oz <oz@example.org>");

    auto apply = change("applyRevocationCertificate", key);
    apply.data = SecureBytes(std::string_view("\x01\x02 not a certificate"));
    // Preparation accepts these bytes, as confirmed requires, so the certificate is judged only
    // when the change is redeemed.
    EXPECT_EQ(confirmed(apply).error, "The revocation certificate could not be validated");
    // gpg cannot apply another key's certificate to this key at all.
    apply.data = SecureBytes(home().revocationCertificate(other));
    EXPECT_EQ(confirmed(apply).error, "The revocation certificate could not be validated");
    // The certificate is the right one, but a second key follows it. Accepting the payload could
    // bring in that key under a confirmation meant only for a revocation.
    apply.data = SecureBytes(home().revocationCertificate(key) + home().exportPublicKey(other));
    EXPECT_EQ(confirmed(apply).error, "The revocation certificate contains unexpected key data");

    apply.data = SecureBytes(home().revocationCertificate(key));
    const auto applied = confirmed(apply);
    ASSERT_TRUE(applied.ok) << applied.error.value_or("");
    EXPECT_TRUE(applied.keys->front().isRevoked);
}

TEST_F(LifecycleFlowTest, TokensAreSingleUseBoundToTheirParametersAndBurnedOnFailure) {
    const std::string key = home().generateKey("Tom <tom@example.org>");
    auto add = change("addUserID", key);
    add.name = "Tom Two";
    add.email = "tom2@example.org";
    add.explanation = "work address";
    const auto prepared = prepare(add);
    ASSERT_TRUE(prepared.ok) << prepared.error.value_or("");
    // This length lies between the two sizes, 31 and 257 characters, that the next test sees
    // refused for their form.
    EXPECT_EQ(prepared.confirmationChallenge->size(), 72U);
    EXPECT_EQ(prepared.fingerprint, key);
    const std::string token = *prepared.confirmationChallenge;

    // The explanation is part of what the token is bound to, so changing that text alone is a
    // mismatch.
    auto changedExplanation = testing::copyOf(add);
    changedExplanation.explanation = "home address";
    const auto mismatched = redeem(changedExplanation, token);
    EXPECT_EQ(mismatched.error, mismatch);
    EXPECT_EQ(mismatched.errorCode, "connector.error.confirmation_mismatch");
    // The parameters are right this time, but the mismatch above has already used up the token.
    const auto used = redeem(add, token);
    EXPECT_EQ(used.error, consumed);
    EXPECT_EQ(used.errorCode, "connector.error.confirmation_invalid");

    // The same key may be named differently on the second request.
    auto lowerCase = testing::copyOf(add);
    lowerCase.fingerprint = key;
    std::ranges::transform(*lowerCase.fingerprint, lowerCase.fingerprint->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto second = prepare(lowerCase);
    auto byKeyID = testing::copyOf(add);
    // Dropping the first 24 of 40 digits leaves the 16-digit key ID. The token was prepared under
    // the lowercase fingerprint, so the binding must follow the key found and not the text that
    // names it.
    byKeyID.fingerprint = key.substr(24);
    ASSERT_TRUE(redeem(byKeyID, *second.confirmationChallenge).ok);
    EXPECT_EQ(redeem(byKeyID, *second.confirmationChallenge).error, consumed);

    auto apply = change("applyRevocationCertificate", key);
    apply.data = SecureBytes(std::string_view("certificate bytes"));
    const auto third = prepare(apply);
    ASSERT_TRUE(third.ok) << third.error.value_or("");
    // Only the case of the last letter differs, which shows that the token covers the payload's
    // content and not just its length.
    apply.data = SecureBytes(std::string_view("certificate byteS"));
    EXPECT_EQ(redeem(apply, *third.confirmationChallenge).error, mismatch);

    const auto fourth = prepare(add);
    // Sending a token with an operation that takes none is refused, and the next call shows that
    // this uses up the token too.
    EXPECT_EQ(redeem(testing::requestFor("status"), *fourth.confirmationChallenge).error,
              notGranted);
    EXPECT_EQ(redeem(add, *fourth.confirmationChallenge).error, consumed);
}

TEST_F(LifecycleFlowTest, RequestsThatTryToBypassTheConfirmationAreRefused) {
    const std::string key = home().generateKey("Bo <bo@example.org>");
    auto add = change("addUserID", key);
    add.name = "Bo Two";
    add.email = "bo2@example.org";
    EXPECT_EQ(perform(add).error, "A connector-issued confirmation is required");
    const auto tooShort = redeem(add, std::string(31, 'A'));
    EXPECT_EQ(tooShort.error, "The connector-issued confirmation is invalid");
    EXPECT_EQ(tooShort.errorCode, "connector.error.confirmation_invalid");
    EXPECT_EQ(redeem(add, std::string(257, 'A')).error,
              "The connector-issued confirmation is invalid");
    // Seventy-two characters pass the check of the form, so this reaches the lookup. A token that
    // was never issued gets the same answer as a used one.
    EXPECT_EQ(redeem(add, std::string(72, 'A')).error, consumed);

    auto listing = testing::requestFor("listKeys");
    // The field belongs to preparations; on an ordinary request it causes a refusal instead of
    // being ignored.
    listing.confirmationOperation = "addUserID";
    EXPECT_EQ(perform(listing).error, "A lifecycle confirmation cannot authorize this operation");
    auto missing = testing::requestFor("prepareLifecycleMutation");
    EXPECT_EQ(perform(missing).error, "Missing confirmation operation");
    // The confirmation operation is still missing, yet the answer changes, so a token on a
    // preparation is rejected before that field is looked at.
    missing.destructiveConfirmationToken = std::string(72, 'B');
    EXPECT_EQ(perform(missing).error,
              "Ondrik and the GPG Connector use incompatible protocol versions.");

    // These operations are refused at both steps. The made-up token has an acceptable form and
    // still gets this answer rather than the one for an invalid token, so the operation is checked
    // first.
    for (const char* refused : {"generateRevocationCertificate", "revokeKey", "rotateSubkey"}) {
        EXPECT_EQ(prepare(change(refused, key)).error, notGranted) << refused;
        EXPECT_EQ(redeem(change(refused, key), std::string(72, 'C')).error, notGranted) << refused;
    }
}

TEST(LifecycleClockTest, ATokenOlderThanSixtySecondsHasExpired) {
    auto now = std::chrono::system_clock::now();
    HandlerDependencies dependencies = testing::onSystemGnuPG();
    // The store reads the time from the local variable through a reference, so the test can move
    // the clock without waiting. The variable is declared before the handler and therefore
    // outlives it.
    dependencies.confirmations = *GPGConnectorConfirmationStore::create(
        60, 16, [&] { return now; }, GPGConnectorConfirmationStore::makeRandomToken);
    GPGConnectorRequestHandler handler(std::move(dependencies));
    const std::string key = home().generateKey("Kai <kai@example.org>");
    auto add = testing::requestFor("addUserID");
    add.fingerprint = key;
    add.name = "Kai Two";
    add.email = "kai2@example.org";
    // The preparation is spelled out because this test needs a handler with its own clock and so
    // does not use the fixture.
    auto preparation = testing::copyOf(add);
    preparation.operation = "prepareLifecycleMutation";
    preparation.confirmationOperation = "addUserID";
    const auto prepared = testing::performRequest(handler, preparation);
    ASSERT_TRUE(prepared.ok) << prepared.error.value_or("");

    // One second past the lifetime of 60 makes the token too old. It was neither used nor
    // mismatched, so its age is the only reason left, and that has a message and code of its own.
    now += std::chrono::seconds(61);
    add.destructiveConfirmationToken = prepared.confirmationChallenge;
    const auto late = testing::performRequest(handler, add);
    EXPECT_EQ(late.error, "The OpenPGP confirmation expired.");
    EXPECT_EQ(late.errorCode, "connector.error.confirmation_expired");
}

} // namespace
} // namespace ondrik
