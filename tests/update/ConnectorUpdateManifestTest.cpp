/*
 * Checks how an update manifest is turned into signed text, signed, decoded and verified, and how
 * versions are compared. Most tests start from exampleManifest(), change something, sign it with a
 * fixed test key and look at the verdict through verified(). Signing goes through JSON and back,
 * so encoding and decoding are exercised along the way. Verification has two stages, content rules
 * and then the signature, and the Outcome values tell which stage refused. The signature covers
 * the text built from the fields, not the JSON document.
 */
#include "update/ConnectorUpdateManifest.h"

#include "protocol/Base64.h"
#include "protocol/JsonObjectReader.h"
#include "update/ConnectorUpdateVerificationError.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <vector>

namespace ondrik {
namespace {

using Manifest = ConnectorUpdateManifest;
using Versions = std::vector<std::int64_t>;

const std::string official = std::string(ConnectorUpdateConfiguration::officialDownloadHost());
// Built from the constant above. Namespace constants in one source file are initialised in order
// of definition, so it must stay below it.
const std::string downloadPage = "https://" + official + "/download/gpg-connector/";

struct TestKey {
    UpdatePublicKey publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
};

// The key pair follows from the seed alone, so the same fill byte gives the same keys on each run,
// and 7 and 8 give two unrelated pairs. sodium_init() returns 1 when the library is already set
// up, hence the check for not negative rather than for 0.
TestKey keyFromSeed(std::uint8_t fill) {
    EXPECT_GE(sodium_init(), 0);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(fill);
    TestKey key;
    crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), seed.data());
    return key;
}

const TestKey& makerKey() {
    // Made on first use and kept for the rest of the run, so sodium is not called during static
    // initialisation and the returned reference stays valid.
    static const TestKey key = keyFromSeed(7);
    return key;
}

UpdateURL urlOf(const std::string& text) {
    auto parsed = UpdateURL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(UpdateURL{});
}

// A valid manifest without release notes and still unsigned. Version 1.4.0 is above the 1.3 that
// verified() takes as the running version, so once signed it counts as newer. The digest is in
// upper case, which the signed text has to turn into lower case.
Manifest exampleManifest() {
    Manifest manifest;
    manifest.formatVersion = 1;
    manifest.version = "1.4.0";
    manifest.build = "37";
    manifest.minimumProtocolVersion = 1;
    manifest.maximumProtocolVersion = 2;
    manifest.downloadURL = urlOf(downloadPage);
    manifest.sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    return manifest;
}

// Signed as the maker would; a manifest the maker cannot sign keeps its old signature.
Manifest signedByMaker(const Manifest& manifest) {
    const auto json = Manifest::signedJSON(manifest, makerKey().secretKey);
    if (!json) {
        return manifest;
    }
    // The result is read back from the JSON, so a field lost or altered on that way would make the
    // signature fail later.
    auto decoded = Manifest::decode(*json);
    EXPECT_TRUE(decoded) << decoded.error().message;
    return decoded ? *decoded : manifest;
}

// Signs any text at all, unlike signedJSON(), which builds the text itself. That makes it possible
// to sign slightly wrong texts with the right key. The length argument may be null because a
// detached Ed25519 signature always has 64 bytes.
std::string signatureOver(std::string_view text) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         makerKey().secretKey.data());
    SecureBytes encoded;
    Base64::appendEncoded(signature, encoded);
    return std::string(encoded.view());
}

enum class Outcome { newer, notNewer, invalidManifest, invalidSignature };

std::ostream& operator<<(std::ostream& stream, Outcome outcome) {
    // The names are looked up by the enum's numeric value, so their order must follow the order of
    // Outcome.
    constexpr std::array names{"newer", "not newer", "invalidManifest", "invalidSignature"};
    return stream << names.at(static_cast<std::size_t>(outcome));
}

// Any error code other than invalidSignature is reported as invalidManifest. An error from a
// foreign domain would end up there too, so the domain is checked first.
Outcome outcomeOf(const Result<bool>& result) {
    if (result) {
        return *result ? Outcome::newer : Outcome::notNewer;
    }
    EXPECT_EQ(result.error().domain, ConnectorUpdateVerificationError::domain);
    return result.error().code == static_cast<std::int64_t>(
                                      ConnectorUpdateVerificationError::Case::invalidSignature)
               ? Outcome::invalidSignature
               : Outcome::invalidManifest;
}

Outcome verified(const Manifest& manifest, const std::string& version = "1.3",
                 const std::string& build = "1",
                 const UpdatePublicKey& key = makerKey().publicKey) {
    return outcomeOf(Manifest::verify(manifest, version, build, key));
}

TEST(ConnectorUpdateManifestTest, SignedTextIsNineLinesWithAnEmptyReleaseNotesLine) {
    // The text is compared byte by byte because a signature holds for exactly these bytes. A
    // missing release notes URL keeps its line with nothing after the equals sign, so the number
    // and order of lines do not change.
    EXPECT_EQ(exampleManifest().signedText(),
              "ondrik-gpg-connector-update\n"
              "formatVersion=1\n"
              "version=1.4.0\n"
              "build=37\n"
              "minimumProtocolVersion=1\n"
              "maximumProtocolVersion=2\n"
              "downloadURL=" +
                  downloadPage +
                  "\n"
                  "releaseNotesURL=\n"
                  "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n");

    // A line break inside a value would blur where one line ends and the next begins. A carriage
    // return alone is enough for signedText() to give nothing, and then no signed JSON is made
    // either.
    Manifest withBreak = exampleManifest();
    withBreak.build = "37\r";
    EXPECT_FALSE(withBreak.signedText());
    EXPECT_FALSE(Manifest::signedJSON(withBreak, makerKey().secretKey));
}

TEST(ConnectorUpdateManifestTest, OnlyTheExactTextSignedWithTheConfiguredKeyVerifies) {
    const Manifest manifest = exampleManifest();
    const std::string text = manifest.signedText().value_or("");
    std::string crlf;
    for (const char character : text) {
        crlf += character == '\n' ? std::string("\r\n") : std::string(1, character);
    }
    // Rows with a decodable signature of 64 bytes fail as invalidSignature, while a malformed one
    // already makes the manifest invalid. 84 Base64 characters give 84 / 4 * 3 = 63 bytes, and 88
    // characters with one padding sign give 66 - 1 = 65.
    const struct {
        const char* name;
        std::string signature;
        UpdatePublicKey key;
        Outcome expected;
    } cases[] = {
        {"exact text", signatureOver(text), makerKey().publicKey, Outcome::newer},
        {"lines joined by CR LF", signatureOver(crlf), makerKey().publicKey,
         Outcome::invalidSignature},
        {"without the final line feed", signatureOver(text.substr(0, text.size() - 1)),
         makerKey().publicKey, Outcome::invalidSignature},
        {"another key", signatureOver(text), keyFromSeed(8).publicKey, Outcome::invalidSignature},
        {"a key that is no curve point", signatureOver(text), UpdatePublicKey{},
         Outcome::invalidSignature},
        {"63 bytes", std::string(84, 'A'), makerKey().publicKey, Outcome::invalidManifest},
        {"65 bytes", std::string(87, 'A') + "=", makerKey().publicKey, Outcome::invalidManifest},
        {"not Base64", signatureOver(text).replace(4, 1, "*"), makerKey().publicKey,
         Outcome::invalidManifest},
    };
    for (const auto& test : cases) {
        Manifest candidate = manifest;
        candidate.signature = test.signature;
        EXPECT_EQ(verified(candidate, "1.3", "1", test.key), test.expected) << test.name;
    }

    Manifest altered = signedByMaker(manifest);
    // Build 38 is a valid value, so the content rules pass and the old signature, made for build
    // 37, is what fails.
    altered.build = "38";
    EXPECT_EQ(verified(altered), Outcome::invalidSignature);
}

TEST(ConnectorUpdateManifestTest, ContentRulesComeBeforeTheSignature) {
    // "downloadURL=" takes 12 bytes, so a URL of 2036 bytes fills a line of 2048, the longest
    // accepted. The line feed is not counted, and one more "a" makes the line too long.
    const std::string longPath(2036 - downloadPage.size(), 'a');
    // The protocol range has to include 2: ranges 2 to 2 and 1 to 5 pass, while 1 to 1 and 3 to 4
    // fail. A minimum of 0 is refused even though 0 to 2 would include it. URLs follow the
    // official host rule, so a subdomain with an explicit port 443 passes and a look-alike host
    // does not.
    const struct {
        const char* name;
        std::function<void(Manifest&)> change;
        Outcome expected;
    } cases[] = {
        {"as published", [](Manifest&) {}, Outcome::newer},
        {"format version 2", [](Manifest& m) { m.formatVersion = 2; }, Outcome::invalidManifest},
        {"version with a word", [](Manifest& m) { m.version = "1.4 beta"; },
         Outcome::invalidManifest},
        {"empty build", [](Manifest& m) { m.build = ""; }, Outcome::invalidManifest},
        {"protocols 3 to 4",
         [](Manifest& m) {
             m.minimumProtocolVersion = 3;
             m.maximumProtocolVersion = 4;
         },
         Outcome::invalidManifest},
        {"protocols 1 to 1", [](Manifest& m) { m.maximumProtocolVersion = 1; },
         Outcome::invalidManifest},
        {"protocols 2 to 2", [](Manifest& m) { m.minimumProtocolVersion = 2; }, Outcome::newer},
        {"protocols 1 to 5", [](Manifest& m) { m.maximumProtocolVersion = 5; }, Outcome::newer},
        {"minimum protocol 0", [](Manifest& m) { m.minimumProtocolVersion = 0; },
         Outcome::invalidManifest},
        {"maximum below minimum",
         [](Manifest& m) {
             m.minimumProtocolVersion = 2;
             m.maximumProtocolVersion = 1;
         },
         Outcome::invalidManifest},
        {"digest of 63", [](Manifest& m) { m.sha256.pop_back(); }, Outcome::invalidManifest},
        {"digest of 65", [](Manifest& m) { m.sha256 += "0"; }, Outcome::invalidManifest},
        {"digest with g", [](Manifest& m) { m.sha256[0] = 'g'; }, Outcome::invalidManifest},
        {"digest in lower case", [](Manifest& m) { m.sha256[0] = 'f'; }, Outcome::newer},
        {"download over http",
         [](Manifest& m) { m.downloadURL = urlOf("http://" + official + "/download/"); },
         Outcome::invalidManifest},
        {"download on port 8443",
         [](Manifest& m) { m.downloadURL = urlOf("https://" + official + ":8443/download/"); },
         Outcome::invalidManifest},
        {"download with a user",
         [](Manifest& m) { m.downloadURL = urlOf("https://maker@" + official + "/download/"); },
         Outcome::invalidManifest},
        {"download on another host",
         [](Manifest& m) { m.downloadURL = urlOf("https://example.com/download/"); },
         Outcome::invalidManifest},
        {"download on a look-alike host",
         [](Manifest& m) { m.downloadURL = urlOf("https://x" + official + "/download/"); },
         Outcome::invalidManifest},
        {"download on a subdomain, port 443",
         [](Manifest& m) { m.downloadURL = urlOf("HTTPS://Get." + official + ":443/d/"); },
         Outcome::newer},
        {"release notes on the official host",
         [](Manifest& m) { m.releaseNotesURL = urlOf("https://" + official + "/notes/"); },
         Outcome::newer},
        {"release notes on another host",
         [](Manifest& m) { m.releaseNotesURL = urlOf("https://example.com/notes/"); },
         Outcome::invalidManifest},
        {"download line of 2048 bytes",
         [&](Manifest& m) { m.downloadURL = urlOf(downloadPage + longPath); }, Outcome::newer},
        {"download line of 2049 bytes",
         [&](Manifest& m) { m.downloadURL = urlOf(downloadPage + longPath + "a"); },
         Outcome::invalidManifest},
    };
    const Manifest published = signedByMaker(exampleManifest());
    for (const auto& test : cases) {
        Manifest candidate = published;
        test.change(candidate);
        // The changed manifest is signed again where possible, so just the content can be at
        // fault. Where it cannot be signed, the old signature no longer fits, and invalidManifest
        // shows that the content was judged first.
        EXPECT_EQ(verified(signedByMaker(candidate)), test.expected) << test.name;
    }
}

TEST(ConnectorUpdateManifestTest, NewerComparesVersionsNumericallyThenBuilds) {
    // Components are compared as numbers, so 1.10 is above 1.9. The build decides only between
    // equal versions: 1.4 and 1.4.0 are equal, so 37 beats 36, but build 99 does not lift 1.3.9
    // above 1.4. An unreadable running version or an empty running build is reported as
    // invalidManifest, although the offered manifest is sound.
    const struct {
        const char* runningVersion;
        const char* runningBuild;
        const char* offeredVersion;
        const char* offeredBuild;
        Outcome expected;
    } cases[] = {
        {"1.4", "36", "1.4.0", "37", Outcome::newer},
        {"1.4", "36", "1.3.9", "99", Outcome::notNewer},
        {"1.4", "37", "1.4", "37", Outcome::notNewer},
        {"1.4", "37", "1.4.0", "36", Outcome::notNewer},
        {"1.9", "5", "1.10", "1", Outcome::newer},
        {"1.4 beta", "1", "2.0", "1", Outcome::invalidManifest},
        {"1.4", "", "2.0", "1", Outcome::invalidManifest},
    };
    for (const auto& test : cases) {
        Manifest offered = exampleManifest();
        offered.version = test.offeredVersion;
        offered.build = test.offeredBuild;
        EXPECT_EQ(verified(signedByMaker(offered), test.runningVersion, test.runningBuild),
                  test.expected)
            << test.runningVersion << " (" << test.runningBuild << ") against "
            << test.offeredVersion << " (" << test.offeredBuild << ")";
    }
}

TEST(ConnectorUpdateManifestTest, NumericVersionsAreOneToEightRunsOfDigits) {
    // Leading zeros are allowed and vanish, so "01.002.0" gives 1, 2, 0. Signs, blanks and empty
    // parts are refused. The largest 64-bit signed value still fits; one more must yield nothing
    // instead of overflowing.
    const struct {
        const char* text;
        std::optional<Versions> expected;
    } cases[] = {
        {"1", Versions{1}},
        {"01.002.0", Versions{1, 2, 0}},
        {"1.2.3.4.5.6.7.8", Versions{1, 2, 3, 4, 5, 6, 7, 8}},
        {"9223372036854775807", Versions{INT64_MAX}},
        {"1..2", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {"", std::nullopt},
        {"1.2-beta", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1.2.3.4.5.6.7.8.9", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Manifest::numericVersion(test.text), test.expected) << '"' << test.text << '"';
    }

    // Missing components count as zero, so 1.2 and 1.2.0 are not less than each other in either
    // direction, while 1 is less than 1.0.1.
    const struct {
        Versions a;
        Versions b;
        bool less;
    } comparisons[] = {
        {{1, 2}, {1, 2, 0}, false}, {{1, 2, 0}, {1, 2}, false}, {{1, 9}, {1, 10}, true},
        {{1, 10}, {1, 9}, false},   {{1}, {1, 0, 1}, true},     {{2}, {1, 99}, false},
    };
    for (const auto& test : comparisons) {
        EXPECT_EQ(Manifest::numericVersionLess(test.a, test.b), test.less)
            << ::testing::PrintToString(test.a) << " < " << ::testing::PrintToString(test.b);
    }
}

// Includes release notes, so that tests can replace or blank that key in a document whose
// signature covers it.
nlohmann::json publishedJSON() {
    Manifest manifest = exampleManifest();
    manifest.releaseNotesURL = urlOf("https://" + official + "/notes/1.4.0");
    const auto json = Manifest::signedJSON(manifest, makerKey().secretKey);
    EXPECT_TRUE(json);
    // The fallback "{}" lets parsing succeed when signing failed, so the test reports the failed
    // expectation above rather than an exception from the parser.
    return nlohmann::json::parse(json ? *json : "{}");
}

TEST(ConnectorUpdateManifestTest, DecodesTheSignedDocumentAndIgnoresUnknownKeys) {
    nlohmann::json json = publishedJSON();
    // Added after signing, yet the manifest still verifies below, because an unknown key is not
    // part of the signed text.
    json["comment"] = {1, 2};
    const auto decoded = Manifest::decode(json.dump());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->releaseNotesURL, urlOf("https://" + official + "/notes/1.4.0"));
    EXPECT_EQ(decoded->sha256, exampleManifest().sha256);
    EXPECT_EQ(verified(*decoded), Outcome::newer);

    // Null is read like a missing URL, so decoding works. The signed text then has an empty
    // release notes line where the signature covers a filled one, so verification fails.
    json["releaseNotesURL"] = nullptr;
    const auto withoutNotes = Manifest::decode(json.dump());
    ASSERT_TRUE(withoutNotes);
    EXPECT_FALSE(withoutNotes->releaseNotesURL);
    EXPECT_EQ(verified(*withoutNotes), Outcome::invalidSignature);
}

TEST(ConnectorUpdateManifestTest, UndecodableDocumentsKeepTheReadersError) {
    // 1e19 lies above the 64-bit signed maximum of about 9.22e18, and 2.5 is not a whole number.
    // Null is an error for sha256, though it is allowed for releaseNotesURL. A relative URL such
    // as "/notes" is refused because it has no scheme.
    const struct {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"formatVersion", "1"},
        {"minimumProtocolVersion", 2.5},
        {"maximumProtocolVersion", 1e19},
        {"version", 140},
        {"sha256", nullptr},
        {"downloadURL", "not a url"},
        {"releaseNotesURL", "/notes"},
        {"releaseNotesURL", true},
    };
    for (const auto& test : cases) {
        nlohmann::json json = publishedJSON();
        json[test.key] = test.value;
        const auto decoded = Manifest::decode(json.dump());
        ASSERT_FALSE(decoded) << test.key;
        EXPECT_EQ(decoded.error().domain, decodingErrorDomain);
        // The message has to name the type and the key, so that a failed decode points to the
        // field that caused it.
        EXPECT_NE(decoded.error().message.find(std::string("ConnectorUpdateManifest.") + test.key),
                  std::string::npos)
            << decoded.error().message;
    }

    nlohmann::json missing = publishedJSON();
    missing.erase("signature");
    // Three different faults, a required key left out, an array instead of an object and broken
    // JSON, must all come back in the same error domain instead of as exceptions.
    for (const std::string& document : {missing.dump(), std::string("[]"), std::string("{")}) {
        const auto decoded = Manifest::decode(document);
        ASSERT_FALSE(decoded) << document;
        EXPECT_EQ(decoded.error().domain, decodingErrorDomain);
    }
}

} // namespace
} // namespace ondrik
