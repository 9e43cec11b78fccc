/*
 * Checks how the application name is taken from the text of a Flatpak information file, and which
 * names count as application IDs. A table of texts runs through one parameterised test, which
 * expects either the name or an error of the parser's own domain. The ID rule is then tested
 * directly, including its length limit.
 */
#include "platform/FlatpakInfo.h"

#include <gtest/gtest.h>
#include <string>

namespace ondrik {
namespace {

// The text is a std::string and not a pointer because one case contains a zero byte, at which a C
// string would end.
struct NameCase {
    const char* name;
    std::string text;
    const char* expected; // nullptr: malformed
};

class FlatpakInfoNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FlatpakInfoNameTest, ApplicationNameOrRefusal) {
    const NameCase& testCase = GetParam();
    const auto name = FlatpakInfo::applicationName(testCase.text);
    if (testCase.expected == nullptr) {
        // The name is streamed only if the assertion fails, that is, when there is an unexpected
        // value to show.
        ASSERT_FALSE(name) << *name;
        EXPECT_EQ(name.error().domain, FlatpakInfo::errorDomain);
        EXPECT_TRUE(
            name.error().message.starts_with("The sandbox's /.flatpak-info is malformed: "));
    } else {
        ASSERT_TRUE(name) << name.error().message;
        EXPECT_EQ(*name, testCase.expected);
    }
}

// What Flatpak 1.14 writes, trimmed to the groups that matter.
const std::string written =
    "[Application]\n"
    "name=com.brisolve.ondrik\n"
    "runtime=runtime/org.freedesktop.Platform/x86_64/23.08\n"
    "\n"
    "[Instance]\n"
    "instance-id=1234567890\n"
    "app-path=/var/lib/flatpak/app/com.brisolve.ondrik/x86_64/stable/a/files\n"
    "\n"
    "[Context]\n"
    "filesystems=xdg-run/Q5KW3RP9HV.com.brisolve.ondrik.openpgp;\n";

// Spaces around key and value are dropped, but a second name is refused even when its group is
// opened again, so no choice between two names arises. A name outside [Application] does not
// count. The case with the zero byte passes an explicit length, since the literal alone would be
// cut off there and leave a valid name.
INSTANTIATE_TEST_SUITE_P(
    Texts, FlatpakInfoNameTest,
    ::testing::Values(
        NameCase{"AsFlatpakWritesIt", written, "com.brisolve.ondrik"},
        NameCase{"CommentsAndSpaces",
                 "# made by flatpak\n[Application]\n  name = org.example.App_2 \n",
                 "org.example.App_2"},
        NameCase{"NameInAnotherGroupOnly", "[Runtime]\nname=org.freedesktop.Platform\n", nullptr},
        NameCase{"NoApplicationName", "[Application]\nruntime=runtime/x\n", nullptr},
        NameCase{"NameTwice",
                 "[Application]\nname=org.example.A\n[Application]\nname=org.example.B\n", nullptr},
        NameCase{"KeyOutsideAnyGroup", "name=org.example.App\n[Application]\n", nullptr},
        NameCase{"UnclosedGroup", "[Application\nname=org.example.App\n", nullptr},
        NameCase{"LineWithoutKey", "[Application]\nname org.example.App\n", nullptr},
        NameCase{"NotAnApplicationID", "[Application]\nname=ondrik\n", nullptr},
        NameCase{"NameWithSlash", "[Application]\nname=org.example/../App\n", nullptr},
        NameCase{"NulByte", std::string("[Application]\nname=org.example.App\0x\n", 38), nullptr},
        NameCase{"Empty", "", nullptr}),
    [](const ::testing::TestParamInfo<NameCase>& parameter) {
        // Becomes part of the test's name, so each case name has to be unique and made of letters
        // and digits.
        return std::string(parameter.param.name);
    });

TEST(FlatpakInfoTest, ApplicationIDsFollowFlatpaksRule) {
    for (const char* valid : {"com.brisolve.ondrik", "org.example.App_2", "a.b.c-d"}) {
        EXPECT_TRUE(FlatpakInfo::isValidApplicationID(valid)) << valid;
    }
    // Two parts are too few, a part may not be empty or start with a digit, and spaces are not
    // allowed.
    for (const char* invalid : {"", "com.brisolve", "com..ondrik", "com.brisolve.2ondrik",
                                "com.brisolve.ondrik.", "com.brisolve.on drik"}) {
        EXPECT_FALSE(FlatpakInfo::isValidApplicationID(invalid)) << invalid;
    }
    // The prefix has 4 characters, so the whole has 256, one more than the 255 allowed.
    EXPECT_FALSE(FlatpakInfo::isValidApplicationID("a.b." + std::string(252, 'c')));
}

} // namespace
} // namespace ondrik
