#include "protocol/Base64.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string>
#include <vector>

namespace ondrik {
namespace {

std::string sodiumEncoding(const std::vector<std::uint8_t>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// libsodium serves as the independent reference; every tail length and every byte value occurs.
TEST(Base64Test, EncodesAsTheReferenceAndDecodesBack) {
    for (std::size_t length = 0; length <= 300; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t index = 0; index < length; ++index) {
            bytes[index] = static_cast<std::uint8_t>(index * 167 + length);
        }
        SecureBytes encoded;
        Base64::appendEncoded(bytes, encoded);
        ASSERT_EQ(encoded.view(), sodiumEncoding(bytes)) << length;
        ASSERT_EQ(Base64::encodedLength(length), encoded.size());
        const auto decoded = Base64::decode(encoded.view());
        ASSERT_TRUE(decoded.has_value()) << length;
        ASSERT_EQ(decoded->span().size(), length);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), decoded->span().begin())) << length;
    }
}

TEST(Base64Test, AppendsAfterWhatIsThere) {
    SecureBytes out(std::string_view("data:"));
    Base64::appendEncoded(std::vector<std::uint8_t>{0, 1, 2}, out);
    EXPECT_EQ(out.view(), "data:AAEC");
}

TEST(Base64Test, RefusesAnythingButStrictStandardBase64) {
    using namespace std::string_view_literals;
    for (const std::string_view text : std::initializer_list<std::string_view>{
             "A"sv, "AAA", "AAAAA", "====", "A===", "AA=A", "=AAA", "AAAA====", "AA==AAAA",
             "QR==", "QUF=", "AA-_", "AA A", "AA\nA", "AA\0A"sv, "AAA\xC3"}) {
        EXPECT_FALSE(Base64::decode(text).has_value()) << text;
    }
    EXPECT_EQ(Base64::decode("QQ==")->view(), "A");
    EXPECT_EQ(Base64::decode("QUI=")->view(), "AB");
    EXPECT_EQ(Base64::decode("")->size(), 0U);
}

// Long texts are decoded many characters at a time; a foreign character must be caught in every
// position of such a block, in the groups after it and in the final group alike.
TEST(Base64Test, RefusesAForeignCharacterAnywhereInALongText) {
    const std::string valid(256, 'A');
    for (const char foreign : {'\0', ' ', '*', ',', '-', '.', ':', '=', '@', '[', '_', '`', '{',
                               '\x7F', '\x80', '\xAB', '\xFF'}) {
        for (std::size_t position = 0; position < valid.size(); ++position) {
            if (foreign == '=' && position == valid.size() - 1) {
                continue; // padding, and valid there
            }
            std::string text = valid;
            text[position] = foreign;
            ASSERT_FALSE(Base64::decode(text).has_value())
                << static_cast<int>(foreign) << " at " << position;
        }
    }
}

// Every byte value, inside a block decoded many characters at a time: exactly the alphabet
// passes, each character with its own value.
TEST(Base64Test, AcceptsExactlyTheAlphabetInALongText) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int value = 0; value < 256; ++value) {
        std::string text(64, 'A');
        text[4] = static_cast<char>(value);
        const auto decoded = Base64::decode(text);
        const std::size_t sextet = alphabet.find(static_cast<char>(value));
        ASSERT_EQ(decoded.has_value(), sextet != std::string_view::npos) << value;
        if (decoded) {
            EXPECT_EQ(static_cast<std::uint8_t>(decoded->view()[3]), sextet << 2) << value;
        }
    }
}

} // namespace
} // namespace ondrik
