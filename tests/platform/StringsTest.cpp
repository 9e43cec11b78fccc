/*
 * Runs a table of patterns through Strings::translated and compares each result with the expected
 * text.
 */
#include "platform/Strings.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(StringsTest, ArgumentsFillTheirPlacesOnceAndNothingElse) {
    const struct {
        const char* pattern;
        // With one argument only %1 is a place: %3, the "% " in "100% sure" and a final % stay as
        // written.
        std::initializer_list<std::string_view> arguments;
        const char* expected;
    } cases[] = {
        {"%1 takes %2.", {"find-key", "one KEY"}, "find-key takes one KEY."},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"key %1, again %1", {"F00"}, "key F00, again F00"},
        // An argument that looks like a place is text, not another substitution.
        {"%1 and %2", {"%2", "x"}, "%2 and x"},
        {"no argument for %3, 100% sure", {"a"}, "no argument for %3, 100% sure"},
        {"ends with %", {}, "ends with %"},
    };
    for (const auto& test : cases) {
        // The pattern is printed on failure to tell which row broke.
        EXPECT_EQ(Strings::translated(test.pattern, test.arguments), test.expected) << test.pattern;
    }
}

} // namespace
} // namespace ondrik
