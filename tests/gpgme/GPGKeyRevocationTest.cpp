/*
 * Builds small gpg colon listings and checks which revocation GPGKeyRevocation::fromColonListing
 * reads from them. A listing is the key's header records, optionally a user ID, and rev records
 * made by revocation(). The result is a reason code with a comment, or nullopt when no verified
 * revocation of the primary key is present.
 */
#include "gpgme/GPGKeyRevocation.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ondrik {
namespace {

constexpr const char* head = "tru::1:1797606370:0:3:1:5\n"
                             "pub:r:255:22:2A8B7B16256F282C:1797606370:::-:::sc:::::ed25519:::0:\n"
                             "fpr:::::::::CF8E28CF7B6B29881CD359F32A8B7B16256F282C:\n";
constexpr const char* userID = "uid:r::::1797606370::E2B2::Rev <r@example.org>::::::::::0:\n";

// The check goes into field 2, where "!" means verified, the class into field 11 and the comment
// into field 21. In "20x,01", 20 is the hexadecimal signature class of a key revocation and 01 the
// reason code.
std::string revocation(const char* check, const char* signatureClass, const char* comment) {
    return std::string("rev:") + check +
           "::22:2A8B7B16256F282C:1797606370::::Rev:" + signatureClass +
           "::CF8E28CF7B6B29881CD359F32A8B7B16256F282C:::8:::::" + comment + ":\n";
}

struct Case {
    const char* name;
    std::string listing;
    std::optional<GPGKeyRevocation> expected;
};

TEST(GPGKeyRevocationTest, ReadsOnlyTheVerifiedRevocationOfThePrimaryKey) {
    // A colon separates fields, so gpg writes one inside a comment as \x3a, a backslash as \x5c
    // and a line feed as \n. The UTF-8 bytes at the end pass through unchanged.
    const std::string escaped = "line\\x3a one \\x5c back\\nsecond line \xC3\xBC";
    const Case cases[] = {
        {"superseded, with gpg's escapes", head + revocation("!", "20x,01", escaped.c_str()),
         GPGKeyRevocation{1, "line: one \\ back\nsecond line \xC3\xBC"}},
        {"compromised, no comment", head + revocation("!", "20x,02", ""), GPGKeyRevocation{2, ""}},
        {"no reason code", head + revocation("!", "20x", ""), GPGKeyRevocation{0, ""}},
        {"a bad signature is skipped for the good one",
         head + revocation("-", "20x,02", "forged") + revocation("!", "20x,03", "retired"),
         GPGKeyRevocation{3, "retired"}},
        {"unchecked", head + revocation("?", "20x,02", "someone"), std::nullopt},
        {"a user ID's revocation", std::string(head) + userID + revocation("!", "30x,20", "gone"),
         std::nullopt},
        {"not revoked", std::string(head) + userID, std::nullopt},
        {"gpg's messages only", "gpg: checking the trustdb\n", std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(GPGKeyRevocation::fromColonListing(item.listing), item.expected);
    }
}

} // namespace
} // namespace ondrik
