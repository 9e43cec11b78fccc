/*
 * Tests the service that changes OpenPGP keys through the installed GnuPG, using real keys in a
 * shared test home. The first tests call its static checks on key names, identities and gpg status
 * output with plain tables. The binding tests then run makeBinding, which decides whether a
 * request may go ahead and records what was asked, with a fixed clock and all capabilities
 * granted. The perform tests carry changes out, mostly by binding first and then performing with
 * that binding, and look at the key that results. Keys stay in the shared home, so each test that
 * changes one generates its own.
 */
#include "lifecycle/GPGSystemLifecycleService.h"

#include "gpgme/GPGMEHelper.h"
#include "gpgme/PassphrasePrompt.h"
#include "lifecycle/GPGKeyEditor.h"
#include "lifecycle/SharedTestHome.h"
#include "protocol/ConnectorError.h"
#include "support/GnuPGTestHome.h"
#include "support/ScopedVariable.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sodium.h>

namespace ondrik {
namespace {

using std::chrono::system_clock;
using testing::GnuPGTestHome;
using testing::SharedTestHome;

constexpr double secondsPerDay = 86'400;
constexpr const char* unsupported = "Unsupported lifecycle operation";

// Builds the expected error for a refused request. Tests compare whole errors, so both the message
// and the connector code must agree.
Error refusal(const char* message, ConnectorErrorCode code = ConnectorErrorCode::invalidRequest) {
    return ConnectorErrorCodes::withCode(ConnectorError::invalidRequest(message).toError(), code);
}

// Grants even the operations that a default service withholds, so that a request gets past the
// capability check and reaches the rules behind it. With this set "rotateSubkey" is refused as
// unsupported, and without it as not granted.
GPGConnectorLifecycleCapabilities allCapabilities() {
    return {true, true, true, true, true, true, true, true};
}

double unixSeconds(system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The one "now" of the binding rules, so a bound sits exactly where the service sees it.
system_clock::time_point fixedNow() {
    // Taken once, on the first call, and then kept for the whole run. Whole seconds keep sums such
    // as now + 60 exact when they pass through a double.
    static const system_clock::time_point now =
        std::chrono::floor<std::chrono::seconds>(system_clock::now());
    return now;
}

std::string repeated(std::string_view text, std::size_t count) {
    std::string result;
    for (std::size_t index = 0; index < count; ++index) {
        result += text;
    }
    return result;
}

GPGConnectorRequest requestFor(const std::string& fingerprint) {
    GPGConnectorRequest request;
    request.fingerprint = fingerprint;
    return request;
}

// The change that the request names, which stays as it is for the next case.
GPGConnectorLifecycleRequest changeOf(const GPGConnectorRequest& request,
                                      const std::string& operation) {
    // The data starts empty and is filled only if the request has some, so a request without a
    // certificate stays different from one with an empty certificate.
    GPGConnectorLifecycleRequest change{operation, request.fingerprint, std::nullopt,
                                        request.lifecycleParameters()};
    if (request.data) {
        change.data = request.data->clone();
    }
    return change;
}

// What the handler does with a confirmed request: bind it, then carry it out.
Result<GPGMEKeyInfo> change(const GPGSystemLifecycleService& service,
                            const GPGConnectorRequest& request, const std::string& operation) {
    // One change serves both steps, so what is performed is exactly what was bound. If binding is
    // refused, its error is returned and perform is not called.
    const GPGConnectorLifecycleRequest taken = changeOf(request, operation);
    auto binding = service.makeBinding(taken);
    if (!binding) {
        return fail(binding.error());
    }
    return service.perform(taken, *binding);
}

bool signsWith(const GnuPGTestHome& home, const std::string& fingerprint,
               const std::string& passphrase) {
    // Loopback mode makes gpg take the passphrase from the command line instead of pinentry, so
    // this works whatever the test pinentry is set to do. Signing needs the unlocked private key,
    // so exit status 0 shows that the passphrase fits.
    return home.gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--local-user",
                     fingerprint, "--detach-sign"},
                    "probe")
               .status == 0;
}

void runInHome(const GnuPGTestHome& home, const std::vector<std::string>& arguments) {
    const auto run = home.gpg(arguments);
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but carries
    // on.
    ASSERT_EQ(run.status, 0) << run.err;
}

TEST(LifecycleKeyNameTest, KeepsOnlyHexDigitsInUpperCase) {
    // Every character that is not an ASCII hex digit is dropped, and nothing is parsed. The "0" of
    // a "0x" prefix therefore stays and gives 17 digits, and an email address shrinks to its
    // letters from A to F. The full-width letters in the fourth row look like A and B but are not
    // ASCII, so nothing is left of them.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0x5bea6bb5b2f7fd20", "05BEA6BB5B2F7FD20"},
        {"F03F D733 56EE\tC994", "F03FD73356EEC994"},
        {"<alice@example.org>", "ACEEAE"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2 gz", ""},
        {"", ""},
    };
    for (const auto& [text, digits] : cases) {
        EXPECT_EQ(GPGSystemLifecycleService::normalizedKeySpec(text), digits) << text;
    }
}

TEST(LifecycleKeyNameTest, MatchesAnIdentifierWholeOrByALongSuffix) {
    GPGMEKeyInfo key;
    key.fingerprint = "f03fd73356eec9947340ea0a5bea6bb5b2f7fd20";
    key.keyID = "5BEA6BB5B2F7FD20";
    key.keyIdentifiers = {"5AF6A6AFA8DA5B2975570EECD5E13F316995AE14", "D5E13F316995AE14"};
    // A name needs at least 16 digits, so the 15-digit row fails although the key does end with
    // it. The 17-digit row is a key ID written with "0x": the fingerprint has an A before those
    // last 16 digits, not a 0, so the match rests on the key ID at the end of the wanted text. The
    // fifth row matches through keyIdentifiers alone.
    const std::vector<std::pair<std::string, bool>> cases{
        {"F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20", true},
        {"5BEA6BB5B2F7FD20", true},
        {"05BEA6BB5B2F7FD20", true},
        {"0A5BEA6BB5B2F7FD20", true},
        {"D5E13F316995AE14", true},
        {"BEA6BB5B2F7FD20", false},
        {"5BEA6BB5B2F7FD21", false},
        {"AEFC83D567103B3FDF0DE20B8A474F276BE11ACB", false},
    };
    for (const auto& [wanted, matches] : cases) {
        EXPECT_EQ(GPGSystemLifecycleService::keyMatchesSpec(key, wanted), matches) << wanted;
    }
}

TEST(LifecycleIdentityTest, AcceptsOnlyPlainNames) {
    // The longest accepted name has 200 characters. Brackets of all three kinds are refused, and
    // so are invisible characters such as the zero-width joiner and the tab. In the last row the
    // byte C3 announces a two-byte character, but 28 cannot continue one, so the text is not valid
    // UTF-8.
    const std::vector<std::pair<std::string, bool>> cases{
        {"Alice Example", true},
        {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"", false},
        {"Alice (work)", false},
        {"Alice <alice@example.org>", false},
        {"Alice [work]", false},
        {"Al\xE2\x80\x8Dice", false},
        {"Ali\tce", false},
        {"Al\xC3\x28ice", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(GPGSystemLifecycleService::isValidIdentityName(name), valid) << name;
    }
}

TEST(LifecycleIdentityTest, AcceptsOnlyAddressesWithADomain) {
    // "@example.org" has 12 characters, so 308 before it reach the limit of 320 and 309 exceed it.
    // The dot must come after the @, which is why "alice.smith@example" fails. Line breaks are
    // refused here even at the end, so an address has to be trimmed before this check.
    const std::vector<std::pair<std::string, bool>> cases{
        {"alice@example.org", true},
        {"a@b@example.org", true},
        {std::string(308, 'a') + "@example.org", true},
        {std::string(309, 'a') + "@example.org", false},
        {"alice@example", false},
        {"alice.smith@example", false},
        {"@example.org", false},
        {"alice@", false},
        {"alice.example.org", false},
        {"alice@example.org\n", false},
        {"alice@exa\rmple.org", false},
        {"<alice@example.org>", false},
    };
    for (const auto& [email, valid] : cases) {
        EXPECT_EQ(GPGSystemLifecycleService::isValidIdentityEmail(email), valid) << email;
    }
}

TEST(LifecyclePassphraseStatusTest, OnlySuccessWithoutAnyErrorCounts) {
    // Success needs a complete status line for keyedit.passwd, with or without a line ending. An
    // ERROR or FAILURE line overrules it whether it comes before or after. Text in front of the
    // [GNUPG:] marker or behind the operation name makes the line count for nothing.
    const std::vector<std::pair<std::string, bool>> cases{
        {"[GNUPG:] KEY_CONSIDERED F 1\n[GNUPG:] SUCCESS keyedit.passwd\n", true},
        {"[GNUPG:] SUCCESS keyedit.passwd\r\n", true},
        {"[GNUPG:] SUCCESS keyedit.passwd", true},
        {"[GNUPG:] ERROR keyedit.passwd 83918950\n[GNUPG:] SUCCESS keyedit.passwd\n", false},
        {"[GNUPG:] SUCCESS keyedit.passwd\n[GNUPG:] FAILURE keyedit 1\n", false},
        {"[GNUPG:] SUCCESS keyedit.other\n", false},
        {"[GNUPG:] SUCCESS keyedit.passwd extra\n", false},
        {"gpg: [GNUPG:] SUCCESS keyedit.passwd\n", false},
        {"[GNUPG:]SUCCESS keyedit.passwd\n", false},
        {"", false},
    };
    for (const auto& [status, succeeded] : cases) {
        EXPECT_EQ(GPGKeyEditor::passphraseChangeSucceeded(status), succeeded) << status;
    }
}

TEST(LifecycleCapabilitiesTest, FollowTheInstalledGnuPG) {
    const GPGSystemLifecycleService service(SharedTestHome::gnupg());
    GPGConnectorLifecycleCapabilities expected;
    expected.canApplyRevocationCertificate = true;
    expected.canChangeExpiration = true;
    expected.canManageUserIDs = true;
    expected.canChangePassphrase = true;
    EXPECT_EQ(service.capabilities(), expected);
    // Four granted flags give five names, because managing user IDs covers both adding and
    // revoking them.
    const CapabilitySet names{"lifecycle-add-user-id", "lifecycle-apply-revocation-certificate",
                              "lifecycle-change-expiration", "lifecycle-change-passphrase",
                              "lifecycle-revoke-user-id"};
    EXPECT_EQ(service.lifecycleCapabilityNames(), names);
    // No key is generated for this fingerprint, yet the expected answer is the missing grant and
    // not an unknown key: the capability is checked before the key is looked up.
    const auto request = requestFor("F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20");
    for (const char* operation : {"generateRevocationCertificate", "revokeKey", "rotateSubkey"}) {
        const auto binding = service.makeBinding(changeOf(request, operation));
        ASSERT_FALSE(binding.has_value()) << operation;
        EXPECT_EQ(binding.error(), refusal(GPGSystemLifecycleService::notGrantedMessage))
            << operation;
    }
}

// Unprotected, so preparing them needs no pinentry.
struct BindingKeys {
    std::string subject;
    std::chrono::sys_seconds subjectExpiration;
    // Holds the fingerprint of a key that has a single user ID, not the user ID itself.
    std::string onlyUserID;
    std::string disabled;
};

const BindingKeys& bindingKeys() {
    // The keys are generated on the first call and then shared by the binding tests, which only
    // bind and never perform, so the keys stay as prepared here.
    static const BindingKeys keys = [] {
        GnuPGTestHome& home = SharedTestHome::get();
        BindingKeys made;
        made.subject = home.generateKey("Bind Subject <subject@example.org>");
        runInHome(home, {"--quick-add-uid", made.subject, "Bind Second <second@example.org>"});
        // gpg itself takes this user ID; the connector must never pass it back to gpg.
        runInHome(home, {"--quick-add-uid", made.subject, "Bind \x1B[2K <escape@example.org>"});
        // Gives the subject key an end date, without which the rule that a new date must extend
        // the current one could not be tested.
        runInHome(home, {"--quick-set-expire", made.subject, "1y"});
        made.onlyUserID = home.generateKey("Only One <only@example.org>");
        made.disabled = home.generateKey("Dis Abled <disabled@example.org>");
        runInHome(home, {"--edit-key", made.disabled, "disable", "quit"});
        // gpg works out the exact end from "1y" itself, so the date is read back rather than
        // computed here.
        const auto subject =
            GPGSystemLifecycleService(SharedTestHome::gnupg(), allCapabilities(), {})
                .locateSecretKey(made.subject);
        if (subject && subject->expirationDate) {
            made.subjectExpiration = *subject->expirationDate;
        } else {
            // A fatal assertion cannot be used in a lambda that returns a value. After this
            // failure subjectExpiration stays at the Unix epoch.
            ADD_FAILURE() << "the subject key has no expiration";
        }
        return made;
    }();
    return keys;
}

// One row of a table for checkBindings. An empty refusedWith means that the request must be
// accepted, and refusalCode then has no effect.
struct BindingCase {
    const char* label;
    const char* operation;
    std::function<void(GPGConnectorRequest&)> adjust;
    std::optional<const char*> refusedWith;
    ConnectorErrorCode refusalCode = ConnectorErrorCode::invalidRequest;
};

// Runs each row on a new request for the subject key, so no change made by one row reaches the
// next. A row may replace the fingerprint to name another key. A refusal that does not come ends
// the whole table, while a wrong message or code lets the later rows run.
void checkBindings(const std::vector<BindingCase>& cases) {
    const BindingKeys& keys = bindingKeys();
    const GPGSystemLifecycleService service(SharedTestHome::gnupg(), allCapabilities(), fixedNow);
    for (const BindingCase& row : cases) {
        auto request = requestFor(keys.subject);
        row.adjust(request);
        const auto binding = service.makeBinding(changeOf(request, row.operation));
        if (row.refusedWith) {
            ASSERT_FALSE(binding.has_value()) << row.label;
            EXPECT_EQ(binding.error(), refusal(*row.refusedWith, row.refusalCode)) << row.label;
        } else {
            // The message is evaluated only when the check fails, so error() is not called on a
            // binding that holds a value.
            EXPECT_TRUE(binding.has_value()) << row.label << ": " << binding.error().message;
        }
    }
}

std::function<void(GPGConnectorRequest&)> expiringAfter(double seconds) {
    return [seconds](GPGConnectorRequest& request) {
        // Uses the same frozen time that checkBindings gives the service, so "60 s from now" means
        // exactly 60 seconds to both sides.
        request.expiresAt = ConnectorDate::fromUnixTime(unixSeconds(fixedNow()) + seconds);
    };
}

TEST(LifecycleBindingTest, RefusesWhatMayNotGoAhead) {
    const BindingKeys& keys = bindingKeys();
    const double expiration =
        static_cast<double>(keys.subjectExpiration.time_since_epoch().count());
    const auto explained = [](std::size_t characters) {
        return [characters](GPGConnectorRequest& request) {
            // Each repeat is an "e" with a combining accent: one visible character, two code
            // points and three bytes. At 513 repeats the text is refused and at 512 it passes, so
            // the limit counts visible characters.
            request.explanation = repeated("e\xCC\x81", characters);
        };
    };
    const auto identity = [](const char* name, const char* email) {
        return [name, email](GPGConnectorRequest& request) {
            // A null pointer leaves the field unset, which is the missing case and not an empty
            // name.
            if (name != nullptr) {
                request.name = name;
            }
            if (email != nullptr) {
                request.email = email;
            }
        };
    };
    const auto revoking = [](const std::string& userID) {
        return [userID](GPGConnectorRequest& request) { request.userID = userID; };
    };
    const auto carrying = [](std::size_t bytes) {
        return [bytes](GPGConnectorRequest& request) {
            request.data = SecureBytes(std::string(bytes, 'x'));
        };
    };
    const auto naming = [](const std::string& fingerprint) {
        return [fingerprint](GPGConnectorRequest& request) { request.fingerprint = fingerprint; };
    };
    const auto unchanged = [](GPGConnectorRequest&) {};
    constexpr const char* outOfRange = "The expiration date is outside the supported range";
    constexpr const char* notRevocable = "The selected user ID cannot be revoked";
    constexpr const char* sizeRefused = "Invalid revocation certificate size";
    // The user ID with ESC does exist on the subject key, so that row is not stopped as a foreign
    // user ID. It is refused for the control character, before the text could reach a gpg command
    // line.
    constexpr const char* invalidArgument = "A GnuPG command argument is invalid.";
    // Several rows sit right on a limit. substr(25) leaves 15 of the 40 fingerprint digits, one
    // short of a long key ID. Exactly 60 s ahead is still too soon. The upper bound of
    // 1'581'120'000 s, or 18300 days, is itself refused, and so is a certificate one byte above
    // 1'048'576. The user ID with a trailing LF shows that user IDs are compared exactly, while
    // names and emails are trimmed.
    const std::vector<BindingCase> cases{
        {"no fingerprint", "changeExpiration",
         [](GPGConnectorRequest& request) { request.fingerprint.reset(); }, "Missing fingerprint"},
        {"15 hex digits", "changeExpiration", naming(keys.subject.substr(25)),
         "A long key ID or full fingerprint is required"},
        {"unknown key", "changeExpiration", naming("0123456789ABCDEF0123456789ABCDEF01234567"),
         "The system-GPG private key was not found unambiguously", ConnectorErrorCode::keyNotFound},
        {"disabled key", "changePassphrase", naming(keys.disabled),
         "The selected system-GPG key cannot be modified", ConnectorErrorCode::keyUnusable},
        {"unsupported operation", "rotateSubkey", unchanged, unsupported},
        {"30 s from now", "changeExpiration", expiringAfter(30), outOfRange},
        {"60 s from now", "changeExpiration", expiringAfter(60), outOfRange},
        {"51 years from now", "changeExpiration", expiringAfter(51 * 365.25 * secondsPerDay),
         outOfRange},
        {"upper bound", "changeExpiration", expiringAfter(1'581'120'000), outOfRange},
        {"current expiration", "changeExpiration",
         [expiration](GPGConnectorRequest& request) {
             // The same date as now is no extension. One second more is accepted in the next test.
             request.expiresAt = ConnectorDate::fromUnixTime(expiration);
         },
         "The new expiration must extend the current expiration"},
        {"513 characters", "changeExpiration", explained(513), "Explanation is too long"},
        {"only user ID", "revokeUserID",
         [&keys](GPGConnectorRequest& request) {
             // This user ID belongs to the key and would match, but revoking it would leave the
             // key without any.
             request.fingerprint = keys.onlyUserID;
             request.userID = "Only One <only@example.org>";
         },
         notRevocable},
        {"foreign user ID", "revokeUserID", revoking("Nobody <nobody@example.org>"), notRevocable},
        {"user ID with LF", "revokeUserID", revoking("Bind Second <second@example.org>\n"),
         notRevocable},
        {"no user ID", "revokeUserID", unchanged, "Missing user ID"},
        {"no name", "addUserID", identity(nullptr, "nora@example.org"), "Missing identity name"},
        {"no email", "addUserID", identity("Nora", nullptr), "Missing identity email"},
        {"name in parentheses", "addUserID", identity("(Nora)", "nora@example.org"),
         "The identity is invalid"},
        {"zero-width joiner", "addUserID", identity("No\xE2\x80\x8Dra", "nora@example.org"),
         "The identity is invalid"},
        {"no dot after @", "addUserID", identity("Nora", "nora.x@example"),
         "The identity is invalid"},
        {"email begins with @", "addUserID", identity("Nora", "@example.org"),
         "The identity is invalid"},
        {"user ID with ESC", "revokeUserID", revoking("Bind \x1B[2K <escape@example.org>"),
         invalidArgument},
        {"email with ESC", "addUserID", identity("Nora", "nora\x1B[2K@example.org"),
         invalidArgument},
        {"email with NUL", "addUserID",
         [](GPGConnectorRequest& request) {
             request.name = "Nora";
             // The length is given because the string would otherwise end at the NUL and hold only
             // "nora". The 17 bytes are 4 for "nora", 1 for the NUL and 12 for the rest.
             request.email = std::string("nora\0@example.org", 17);
         },
         invalidArgument},
        {"passphrase in request", "changePassphrase", carrying(8),
         "Passphrases must be entered only in GnuPG pinentry"},
        {"no certificate", "applyRevocationCertificate", unchanged, sizeRefused},
        {"empty certificate", "applyRevocationCertificate", carrying(0), sizeRefused},
        {"oversized certificate", "applyRevocationCertificate", carrying(1'048'577), sizeRefused},
    };
    checkBindings(cases);
}

TEST(LifecycleBindingTest, AcceptsWhatMayGoAhead) {
    const BindingKeys& keys = bindingKeys();
    const double expiration =
        static_cast<double>(keys.subjectExpiration.time_since_epoch().count());
    const auto unchanged = [](GPGConnectorRequest&) {};
    // These rows are the near side of the limits in the refusal table. A request without an
    // expiration asks for its removal, so the rule about extending the current date does not apply
    // to it.
    const std::vector<BindingCase> cases{
        {"no expiration", "changeExpiration", unchanged, std::nullopt},
        {"just beyond the current expiration", "changeExpiration",
         [expiration](GPGConnectorRequest& request) {
             request.expiresAt = ConnectorDate::fromUnixTime(expiration + 1);
         },
         std::nullopt},
        {"just under the upper bound", "changeExpiration", expiringAfter(1'581'119'999),
         std::nullopt},
        {"512 characters of 1024 code points", "changeExpiration",
         [](GPGConnectorRequest& request) { request.explanation = repeated("e\xCC\x81", 512); },
         std::nullopt},
        {"spaced identity", "addUserID",
         [](GPGConnectorRequest& request) {
             // The em space and the no-break space are outside ASCII, so trimming has to know
             // Unicode spaces as well as the plain space, CR and LF.
             request.name = "\xE2\x80\x83 Nora Example\xC2\xA0";
             request.email = " nora@example.org\r\n";
         },
         std::nullopt},
        {"second user ID", "revokeUserID",
         [](GPGConnectorRequest& request) { request.userID = "Bind Second <second@example.org>"; },
         std::nullopt},
        {"passphrase change", "changePassphrase", unchanged, std::nullopt},
        {"largest certificate", "applyRevocationCertificate",
         [](GPGConnectorRequest& request) {
             // The content is no certificate at all. Binding looks only at the size, from 1 to
             // 1'048'576 bytes.
             request.data = SecureBytes(std::string(1'048'576, 'x'));
         },
         std::nullopt},
    };
    checkBindings(cases);
}

TEST(LifecycleBindingTest, BindsTheUpperCaseFingerprintAndTheRequestAsSent) {
    const BindingKeys& keys = bindingKeys();
    const GPGSystemLifecycleService service(SharedTestHome::gnupg(), allCapabilities(), {});
    const std::string upper = keys.subject;
    std::string lower = upper;
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::ranges::transform(lower, lower.begin(), [](unsigned char character) {
        return static_cast<char>(std::tolower(character));
    });
    const std::string data = "revocation bytes";
    GPGConnectorMutationBinding expected;
    expected.operation = "addUserID";
    expected.fingerprint = upper;
    // The optional digest must hold an array before its 32 bytes can be written through data().
    expected.payloadDigest.emplace();
    crypto_hash_sha256(expected.payloadDigest->data(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // An addUserID change needs none of the reason, expiry, subkey kind or lifetime, but the
    // binding has to record them all the same. The name and email keep their spaces and line
    // break: trimming serves the checks and the gpg call, not the record.
    expected.parameters.revocationReason = 2;
    expected.parameters.explanation = "moved on";
    expected.parameters.expiresAt = ConnectorDate{1.5};
    expected.parameters.subkeyKind = "signing";
    expected.parameters.lifetime = 86'400;
    expected.parameters.name = " Nora ";
    expected.parameters.email = "nora@example.org\n";
    expected.parameters.userID = "Bind Second <second@example.org>";
    // The same key is named by its full fingerprint in lower case, by its long key ID with "0x",
    // and by the bare long key ID, since substr(24) leaves the last 16 of 40 digits. All three
    // must give the same full fingerprint in upper case.
    for (const std::string& named : {lower, "0x" + lower.substr(24), upper.substr(24)}) {
        auto request = requestFor(named);
        request.data = SecureBytes(std::string_view(data));
        request.revocationReason = expected.parameters.revocationReason;
        request.explanation = expected.parameters.explanation;
        request.expiresAt = expected.parameters.expiresAt;
        request.subkeyKind = expected.parameters.subkeyKind;
        request.lifetime = expected.parameters.lifetime;
        request.name = expected.parameters.name;
        request.email = expected.parameters.email;
        request.userID = expected.parameters.userID;
        const auto binding = service.makeBinding(changeOf(request, "addUserID"));
        ASSERT_TRUE(binding.has_value()) << named << ": " << binding.error().message;
        EXPECT_EQ(*binding, expected) << named;
    }
}

TEST(LifecyclePerformTest, RefusesIncompleteOrUnknownChanges) {
    const GPGSystemLifecycleService service(SharedTestHome::gnupg(), allCapabilities(), {});
    // Made by hand so that perform is tested without makeBinding. Perform must find missing or
    // unusable values itself, and it reports them although no key was generated for this
    // fingerprint.
    GPGConnectorMutationBinding binding;
    binding.fingerprint = "F03FD73356EEC9947340EA0A5BEA6BB5B2F7FD20";
    struct Case {
        const char* operation;
        std::optional<ConnectorDate> expiresAt;
        const char* message;
    };
    // 253'402'300'800 is the first second of the year 10000, one past the last date with a
    // four-digit year. 1e300 does not fit into any integer count of seconds, so the range must be
    // checked before converting it.
    const std::vector<Case> cases{
        {"rotateSubkey", std::nullopt, unsupported},
        {"applyRevocationCertificate", std::nullopt, "Missing revocation certificate"},
        {"addUserID", std::nullopt, "Missing identity name"},
        {"revokeUserID", std::nullopt, "Missing user ID"},
        {"changeExpiration", ConnectorDate::fromUnixTime(253'402'300'800),
         "Invalid expiration date"},
        {"changeExpiration", ConnectorDate{1e300}, "Invalid expiration date"},
    };
    for (const Case& row : cases) {
        auto request = requestFor(binding.fingerprint);
        request.expiresAt = row.expiresAt;
        // Set to the operation of the change, so a difference between the two cannot be the reason
        // for the refusal.
        binding.operation = row.operation;
        const auto key = service.perform(changeOf(request, binding.operation), binding);
        ASSERT_FALSE(key.has_value()) << row.operation;
        EXPECT_EQ(key.error(), refusal(row.message)) << row.operation;
    }
}

TEST(LifecyclePerformTest, ChangesTheExpirationThenRemovesIt) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string fingerprint =
        home.generateKey("Exa Piry <expiry@example.org>", testing::KeyType::ed25519, "exp-pass");
    const GPGSystemLifecycleService service(SharedTestHome::gnupg());
    auto request = requestFor(fingerprint);
    const auto wanted =
        std::chrono::floor<std::chrono::seconds>(system_clock::now()) + std::chrono::days(30);
    request.expiresAt = ConnectorDate::fromUnixTime(unixSeconds(wanted));

    const auto extended = change(service, request, "changeExpiration");
    ASSERT_TRUE(extended.has_value()) << extended.error().message;
    ASSERT_TRUE(extended->expirationDate.has_value());
    // Compares whole UTC days, so a small difference in seconds between the wanted and the stored
    // end does not matter.
    EXPECT_EQ(std::chrono::floor<std::chrono::days>(*extended->expirationDate),
              std::chrono::floor<std::chrono::days>(wanted));

    // Without a date the same operation removes the expiration, and the returned key must then
    // have none.
    request.expiresAt.reset();
    const auto unlimited = change(service, request, "changeExpiration");
    ASSERT_TRUE(unlimited.has_value()) << unlimited.error().message;
    EXPECT_FALSE(unlimited->expirationDate.has_value());
}

TEST(LifecyclePerformTest, AddsATrimmedUserIDThenRevokesIt) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string original = "Uma Ident <uma@example.org>";
    const std::string added = "Nora Example <nora@example.org>";
    const std::string fingerprint =
        home.generateKey(original, testing::KeyType::ed25519, "uid-pass");
    const GPGSystemLifecycleService service(SharedTestHome::gnupg());
    auto request = requestFor(fingerprint);
    request.name = "\xE2\x80\x83 Nora Example\xC2\xA0";
    request.email = " nora@example.org\r\n";

    const auto withNew = change(service, request, "addUserID");
    ASSERT_TRUE(withNew.has_value()) << withNew.error().message;
    // Looks for the trimmed form, and exactly once. The spaces around the name and the line break
    // after the email must not end up in the user ID.
    EXPECT_EQ(std::ranges::count(withNew->userIDs, added), 1);

    // The revocation has to name the user ID as it is stored, so it uses the trimmed form and not
    // the request's name and email.
    request.userID = added;
    const auto revoked = change(service, request, "revokeUserID");
    ASSERT_TRUE(revoked.has_value()) << revoked.error().message;
    // The revoked user ID is no longer listed in the returned key, so only the original remains.
    EXPECT_EQ(revoked->userIDs, std::vector<std::string>{original});
}

TEST(LifecyclePerformTest, ChangesThePassphraseThroughPinentry) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string fingerprint =
        home.generateKey("Pass Word <pass@example.org>", testing::KeyType::ed25519, "old-pass");
    // The order matters: pinentry is asked for the old passphrase to unlock the key before it is
    // asked for the new one.
    home.setPinentryAnswers({"old-pass", "new-pass"});
    const GPGSystemLifecycleService service(SharedTestHome::gnupg());

    const auto changed = change(service, requestFor(fingerprint), "changePassphrase");
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(changed->fingerprint, fingerprint);
    EXPECT_TRUE(signsWith(home, fingerprint, "new-pass"));
    // A signature with the new passphrase alone would not prove that the old one has stopped
    // working.
    EXPECT_FALSE(signsWith(home, fingerprint, "old-pass"));
}

TEST(LifecyclePerformTest, AppliesARevocationCertificateAndThenRefusesTheKey) {
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string fingerprint = home.generateKey("Rev Oked <revoked@example.org>");
    const GPGSystemLifecycleService service(SharedTestHome::gnupg());
    auto request = requestFor(fingerprint);
    request.data = SecureBytes(std::string_view(home.revocationCertificate(fingerprint)));

    const auto revoked = change(service, request, "applyRevocationCertificate");
    ASSERT_TRUE(revoked.has_value()) << revoked.error().message;
    EXPECT_TRUE(revoked->isRevoked);
    // Starts from a new request, because data sent along with changePassphrase would be refused
    // for a reason of its own. A revoked key gets the same answer as a disabled one.
    const auto again = service.makeBinding(changeOf(requestFor(fingerprint), "changePassphrase"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), refusal("The selected system-GPG key cannot be modified",
                                     ConnectorErrorCode::keyUnusable));
}

// gpg exits 0 from a cancelled passphrase change, and 2 from the others; without a display the
// cancel is told as a prompt that could not be shown.
TEST(LifecyclePerformTest, CancelledPinentryChangesNothing) {
    // Both variables have to go, since either could stand for a display and so change the error
    // that a cancel is reported as.
    const testing::ScopedVariable noDisplay("DISPLAY", std::nullopt);
    const testing::ScopedVariable noWayland("WAYLAND_DISPLAY", std::nullopt);
    GnuPGTestHome& home = SharedTestHome::get();
    const std::string second = "Kept Second <kept2@example.org>";
    const std::string fingerprint =
        home.generateKey("Kept Key <kept@example.org>", testing::KeyType::ed25519, "kept-pass");
    // The second user ID must really exist, or revokeUserID would be refused while binding and
    // never reach pinentry. It is added through loopback and before the cancels are set up, so
    // this step needs no prompt.
    runInHome(home, {"--pinentry-mode", "loopback", "--passphrase", "kept-pass", "--quick-add-uid",
                     fingerprint, second});
    home.setPinentryCancels();
    const GPGSystemLifecycleService service(SharedTestHome::gnupg());
    // A picture of the key before any attempt, with which the key is compared after each
    // operation.
    const auto before = service.locateSecretKey(fingerprint);
    ASSERT_TRUE(before.has_value()) << before.error().message;
    const std::vector<std::pair<const char*, std::function<void(GPGConnectorRequest&)>>> cases{
        {"changeExpiration", expiringAfter(30 * secondsPerDay)},
        {"addUserID",
         [](GPGConnectorRequest& request) {
             request.name = "Never Added";
             request.email = "never@example.org";
         }},
        {"revokeUserID", [&second](GPGConnectorRequest& request) { request.userID = second; }},
        {"changePassphrase", [](GPGConnectorRequest&) {}},
    };
    for (const auto& [operation, adjust] : cases) {
        auto request = requestFor(fingerprint);
        adjust(request);
        const auto changed = change(service, request, operation);
        ASSERT_FALSE(changed.has_value()) << operation;
        // All four operations must end in the same error, although gpg's exit status differs
        // between them. An exit status of 0 alone must not pass for success.
        EXPECT_EQ(changed.error(),
                  ConnectorErrorCodes::withCode(
                      Error{GPGMEHelper::errorDomain, 5, PassphrasePrompt::impossibleMessage},
                      ConnectorErrorCode::passphrasePromptUnavailable))
            << operation;
        const auto after = service.locateSecretKey(fingerprint);
        ASSERT_TRUE(after.has_value()) << operation << ": " << after.error().message;
        // Compares the whole key, so a half-finished change to the user IDs or the expiration
        // would show up and be tied to the operation that caused it.
        EXPECT_EQ(*after, *before) << operation;
    }
    // The key data says nothing about the passphrase, so a signature has to show that the old one
    // still works. It goes through loopback and is not affected by the cancelling pinentry.
    EXPECT_TRUE(signsWith(home, fingerprint, "kept-pass"));
}

} // namespace
} // namespace ondrik
