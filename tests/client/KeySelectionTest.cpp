/*
 * Checks how the names of keys in a request become fingerprints. KeySelection::resolve rewrites
 * the request in place and gets the keyring through a callback, which the tests supply so that
 * they can count the listings or make one fail. When a name fits several keys, the matching keys
 * are written to a separate candidates text, apart from the error. requireSelectable comes without
 * a keyring and refuses names by their form alone.
 */
#include "client/KeySelection.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {
namespace {

Key keyOf(std::string fingerprint, std::vector<std::string> userIDs, bool hasSecretKey) {
    Key key;
    // A long key ID is the last 16 of the 40 digits of a fingerprint, so it starts at position 24.
    // It has to be taken before the next line moves the string away, and substr throws if the
    // string has fewer than 24 characters.
    key.keyID = fingerprint.substr(24);
    key.fingerprint = std::move(fingerprint);
    key.userIDs = std::move(userIDs);
    key.hasSecretKey = hasSecretKey;
    return key;
}

const std::string own = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string impostor = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string friendly = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
const std::string bare = "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";

std::vector<Key> keyring() {
    return {
        keyOf(own, {"Uma User <user@example.org>", "Uma <uma@example.net>"}, true),
        keyOf(impostor, {"Uma User <USER@example.org>"}, false),
        keyOf(friendly, {"Fred Friend (work) <fred@example.org>"}, false),
        keyOf(bare, {"bare@example.org"}, false),
    };
}

// Resolves request against the keyring above, counting how often it is listed.
Result<void> resolveCounting(GPGConnectorRequest& request, int& listings, std::string& candidates) {
    return KeySelection::resolve(
        request,
        [&]() -> Result<std::vector<Key>> {
            // The count is added to and never reset, so the caller has to start it at zero.
            ++listings;
            return keyring();
        },
        candidates);
}

// The first two outcomes are both successes; they differ in whether the keyring had to be listed
// to get there.
enum class Outcome { sentAsItIs, selected, noMatch, severalMatches };

// signer decides which field of the request receives key. sent matters only when the name
// resolves, message only when it does not.
struct Case {
    const char* name;
    std::string key;
    bool signer;
    Outcome outcome;
    std::string sent;
    std::string message;
};

TEST(KeySelectionTest, AKeyNamesOneKeyOrSaysWhyNot) {
    // Full fingerprints and long key IDs pass unchanged, prefix and case included. Other names
    // must equal a whole user ID or its address, so "Fred Friend" finds nothing. ABCDEF0123 has
    // ten digits, too few for a key ID, so it is looked up like a name and not found.
    const Case cases[] = {
        {"fingerprint", friendly, false, Outcome::sentAsItIs, friendly, ""},
        {"fingerprint with 0x", "0x" + own, false, Outcome::sentAsItIs, "0x" + own, ""},
        {"long key ID", "0xccccCCCCcccccccc", false, Outcome::sentAsItIs, "0xccccCCCCcccccccc", ""},
        {"exact user ID", "Fred Friend (work) <fred@example.org>", false, Outcome::selected,
         friendly, ""},
        {"address in any case", "FRED@Example.ORG", false, Outcome::selected, friendly, ""},
        {"address in <>", "<fred@example.org>", false, Outcome::selected, friendly, ""},
        {"bare-address user ID", "Bare@example.org", false, Outcome::selected, bare, ""},
        {"second user ID", "uma@example.net", false, Outcome::selected, own, ""},
        {"user ID only as a whole", "Fred Friend", false, Outcome::noMatch, "",
         "No key in the keyring matches Fred Friend."},
        {"user ID with another address", "Fred Friend (work) <other@example.org>", false,
         Outcome::noMatch, "",
         "No key in the keyring matches Fred Friend (work) <other@example.org>."},
        {"part of an address", "example.org", false, Outcome::noMatch, "",
         "No key in the keyring matches example.org."},
        {"two keys with the address", "user@example.org", false, Outcome::severalMatches, "",
         "user@example.org matches more than one key; name the one you mean by its "
         "fingerprint:"},
        {"signer with the address", "user@example.org", true, Outcome::selected, own, ""},
        {"signer without a secret key", "fred@example.org", true, Outcome::noMatch, "",
         "No key with its secret key in the keyring matches fred@example.org."},
        {"unknown hex of another length", "ABCDEF0123", false, Outcome::noMatch, "",
         "No key in the keyring matches ABCDEF0123."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The conditional yields the field itself, not a copy, so the assignment fills one of the
        // two and leaves the other unset.
        GPGConnectorRequest request;
        (test.signer ? request.signerFingerprint : request.fingerprint) = test.key;
        int listings = 0;
        std::string candidates;
        const auto resolved = resolveCounting(request, listings, candidates);
        // A name that finds nothing costs one listing as well; only names that go out as they are
        // cost none.
        EXPECT_EQ(listings, test.outcome == Outcome::sentAsItIs ? 0 : 1);
        if (test.outcome == Outcome::sentAsItIs || test.outcome == Outcome::selected) {
            ASSERT_TRUE(resolved) << resolved.error().message;
            EXPECT_EQ(test.signer ? request.signerFingerprint : request.fingerprint, test.sent);
            EXPECT_EQ(candidates, "");
            continue;
        }
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().domain, KeySelection::errorDomain);
        EXPECT_EQ(resolved.error().code,
                  static_cast<std::int64_t>(test.outcome == Outcome::noMatch
                                                ? KeySelection::KeySelectionError::noMatch
                                                : KeySelection::KeySelectionError::severalMatches));
        EXPECT_EQ(resolved.error().message, test.message);
        // Candidates are written only when several keys match, one indented line per key in the
        // order of the keyring. own also has a second user ID, which is not shown.
        EXPECT_EQ(candidates, test.outcome == Outcome::noMatch
                                  ? ""
                                  : "  " + own + "  Uma User <user@example.org>\n  " + impostor +
                                        "  Uma User <USER@example.org>\n");
    }
}

TEST(KeySelectionTest, EveryKeyOfARequestIsSelectedFromOneListing) {
    GPGConnectorRequest request;
    // Three of the four names need the keyring, yet it is listed once, so all are judged against
    // the same state. The results keep their places and duplicates stay: the address and the
    // fingerprint of friendly give the same value twice.
    request.recipientFingerprints = {"fred@example.org", friendly, "<bare@example.org>"};
    request.signerFingerprint = "user@example.org";
    int listings = 0;
    std::string candidates;
    const auto resolved = resolveCounting(request, listings, candidates);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(request.recipientFingerprints, (std::vector<std::string>{friendly, friendly, bare}));
    EXPECT_EQ(request.signerFingerprint, own);
}

TEST(KeySelectionTest, CandidatesAreEscapedForTheTerminal) {
    GPGConnectorRequest request;
    request.fingerprint = "eve@example.org";
    std::string candidates;
    const auto resolved = KeySelection::resolve(
        request,
        []() -> Result<std::vector<Key>> {
            // Both keys carry the address, so both become candidates. A user ID is free text
            // chosen by whoever made the key, and a raw escape byte in it could control the
            // terminal it is printed on.
            return std::vector{keyOf(own, {"Eve\x1b[2J <eve@example.org>"}, false),
                               keyOf(impostor, {"eve@example.org"}, false)};
        },
        candidates);
    ASSERT_FALSE(resolved);
    // The doubled backslash stands for a single one in the output: the escape byte appears as the
    // four characters \x1B, and the rest of the user ID is unchanged.
    EXPECT_EQ(candidates, "  " + own + "  Eve\\x1B[2J <eve@example.org>\n  " + impostor +
                              "  eve@example.org\n");
}

TEST(KeySelectionTest, AFailedListingIsTheFailure) {
    GPGConnectorRequest request;
    // The name has to be one that needs the keyring. A fingerprint would resolve without calling
    // the listing, and its failure would never show.
    request.recipientFingerprints = {"fred@example.org"};
    std::string candidates;
    const auto resolved = KeySelection::resolve(
        request,
        []() -> Result<std::vector<Key>> {
            return fail(Error{"d", 7, "No keyring."});
        },
        candidates);
    ASSERT_FALSE(resolved);
    // Comparing the whole error shows that it is passed on as it is, not wrapped in one of
    // KeySelection's own domain.
    EXPECT_EQ(resolved.error(), (Error{"d", 7, "No keyring."}));
}

// An absent value means that the request does not name such a key, while an empty string is a key
// that was given but names nothing. The case of the empty signer depends on that difference.
GPGConnectorRequest requestNaming(std::optional<std::string> key,
                                  std::optional<std::vector<std::string>> recipients,
                                  std::optional<std::string> signer) {
    GPGConnectorRequest request;
    request.fingerprint = std::move(key);
    request.recipientFingerprints = std::move(recipients);
    request.signerFingerprint = std::move(signer);
    return request;
}

TEST(KeySelectionTest, ShortKeyIDsAndEmptyKeysAreRefusedFromTheArgumentsAlone) {
    // Eight hex digits are a short key ID with or without 0x and in either case. One such name
    // among the recipients is enough to refuse the request, even after a valid fingerprint.
    const struct {
        const char* name;
        GPGConnectorRequest request;
        std::string message;
    } cases[] = {
        {"short key ID", requestNaming("0xDEADBEEF", std::nullopt, std::nullopt),
         "0xDEADBEEF is a short key ID, which more than one key can have; name the key by its "
         "long key ID or fingerprint."},
        {"short recipient",
         requestNaming(std::nullopt, std::vector<std::string>{friendly, "deadbeef"}, std::nullopt),
         "deadbeef is a short key ID, which more than one key can have; name the key by its long "
         "key ID or fingerprint."},
        {"empty signer", requestNaming(std::nullopt, std::nullopt, ""),
         "KEY is empty; name a key by its fingerprint, long key ID or e-mail address."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto selectable = KeySelection::requireSelectable(test.request);
        ASSERT_FALSE(selectable);
        EXPECT_EQ(selectable.error().code,
                  static_cast<std::int64_t>(KeySelection::KeySelectionError::unselectable));
        EXPECT_EQ(selectable.error().message, test.message);
    }
    // Only the form is judged here: the long key ID belongs to none of the sample keys and still
    // passes, and so does an address that would be ambiguous for a recipient.
    EXPECT_TRUE(KeySelection::requireSelectable(requestNaming(
        own, std::vector<std::string>{friendly, "0x0123456789ABCDEF"}, "user@example.org")));
}

} // namespace
} // namespace ondrik
