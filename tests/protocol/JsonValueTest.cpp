#include "protocol/JsonValue.h"

#include <gtest/gtest.h>
#include <string>

namespace ondrik {
namespace {

// Long runs of plain text are skipped a word at a time; whatever breaks a run must be seen at
// every position inside such a word.
TEST(JsonValueTest, SeesEveryCharacterThatEndsAPlainRunWhereverItFalls) {
    struct Case {
        const char* name;
        std::string inserted;
        std::string expected; // the string's value, or empty when the text must be refused
    };
    const Case cases[] = {
        {"escape", "\\n", "\n"},    {"escaped quote", "\\\"", "\""},
        {"delete", "\x7F", "\x7F"}, {"two-byte UTF-8", "\xC3\xA9", "\xC3\xA9"},
        {"control", "\x1F", ""},    {"not UTF-8", "\xFF", ""},
    };
    for (const Case& tested : cases) {
        for (std::size_t offset = 0; offset < 17; ++offset) {
            const std::string before(offset, 'A');
            const std::string after(23, 'B');
            const std::string text = "\"" + before + tested.inserted + after + "\"";
            const auto value = JsonValue::parse(text);
            if (tested.expected.empty()) {
                EXPECT_FALSE(value.has_value()) << tested.name << " at " << offset;
            } else {
                ASSERT_TRUE(value.has_value()) << tested.name << " at " << offset;
                EXPECT_EQ(value->string(), before + tested.expected + after);
            }
        }
    }
}

TEST(JsonValueTest, AStringEndsAtItsFirstPlainQuote) {
    for (std::size_t length = 0; length < 20; ++length) {
        const std::string body(length, 'x');
        const auto value = JsonValue::parse("[\"" + body + "\",1]");
        ASSERT_TRUE(value.has_value()) << length;
        EXPECT_FALSE(JsonValue::parse("\"" + body).has_value()) << length;
    }
}

} // namespace
} // namespace ondrik
