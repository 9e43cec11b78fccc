/*
 * Checks which patterns select a key by matching one sample key against a table of patterns.
 */
#include "client/KeyPattern.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

Key aliceKey() {
    Key key;
    key.fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    key.keyID = "89ABCDEF01234567";
    // The third identifier is neither the fingerprint nor the key ID, so a match on it shows that
    // the whole list is searched.
    key.keyIdentifiers = std::vector<std::string>{key.fingerprint, key.keyID,
                                                  "FEDCBA9876543210FEDCBA9876543210FEDCBA98"};
    key.userIDs = {"Alice Example <Alice@Example.org>", "alice (old)"};
    key.otherUserIDs = {OtherUserID{"Alice Work <alice@work.example>", "revoked"}};
    return key;
}

// The PATTERN forms of gpg's listing, each with one that must not match.
TEST(KeyPatternTest, PatternsSelectAsGpgSelects) {
    // Hex patterns match the end of an identifier: FEDCBA98 ends the third one, while
    // 0123456789ABCDEF only begins the fingerprint and fails. Text ignores case except after "=",
    // and a revoked user ID still matches.
    const struct {
        const char* pattern;
        bool matches;
    } cases[] = {
        {"alice", true},
        {"EXAMPLE <alice", true},
        {"bob", false},
        {"<alice@example.org>", true},
        {"<example.org>", false},
        {"@EXAMPLE.org", true},
        {"@old", false},
        {"=alice (old)", true},
        {"=Alice (old)", false},
        {"0x89abcdef01234567", true},
        {"01234567", true},
        {"FEDCBA9876543210FEDCBA9876543210FEDCBA98", true},
        {"FEDCBA98", true},
        {"0123456789ABCDEF", false},
        {"<alice@work.example>", true},
    };
    const Key key = aliceKey();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.pattern);
        EXPECT_EQ(KeyPattern::matches(test.pattern, key), test.matches);
    }
}

} // namespace
} // namespace ondrik
