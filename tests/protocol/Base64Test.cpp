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

} // namespace
} // namespace ondrik
