/*
 * Checks that a SecureBytes buffer keeps its content while growing and gives everything up when
 * moved from.
 */
#include "platform/SecureBytes.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(SecureBytesTest, GrowsAcrossManyAppendsAndKeepsContent) {
    SecureBytes bytes;
    std::string expected;
    for (int index = 0; index < 10000; ++index) {
        const std::string piece = std::to_string(index);
        bytes.append(piece);
        expected += piece;
    }
    EXPECT_EQ(bytes.view(), expected);
    EXPECT_GE(bytes.capacity(), bytes.size());
    // The pieces add up to 38890 bytes, so the capacity must stay below 77796.
    EXPECT_LT(bytes.capacity(), 2 * bytes.size() + 16);
}

TEST(SecureBytesTest, ResizeZeroFillsAndMoveEmptiesTheSource) {
    SecureBytes bytes("abc");
    bytes.resize(5);
    // The explicit length 5 keeps the two zero bytes, which a plain literal would lose.
    EXPECT_EQ(bytes.view(), std::string_view("abc\0\0", 5));

    SecureBytes moved(std::move(bytes));
    EXPECT_EQ(moved.size(), 5U);
    EXPECT_TRUE(bytes.empty()); // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    EXPECT_EQ(bytes.capacity(), 0U);
    EXPECT_EQ(moved.clone(), moved);
}

} // namespace
} // namespace ondrik
