/*
 * Checks how a bundle's update settings become a way to look for updates, and how URLs are parsed
 * and resolved. Tables of inputs go through the rule for official URLs, then through resolve(),
 * which turns download page, manifest and key into one of three outcomes. Bundles are built by
 * bundleWith() and most expected URLs by urlOf(), so the expectations themselves rely on
 * UpdateURL::parse. The tests share constants and helpers but no changing state.
 */
#include "update/ConnectorUpdateConfiguration.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace ondrik {
namespace {

using Resolution = ConnectorUpdateConfiguration::Resolution;

// 32 bytes 0x00..0x1f.
constexpr const char* validKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string official = std::string(ConnectorUpdateConfiguration::officialDownloadHost());

// An absent optional leaves its key out of the map, while an empty string is stored as a value.
// That is a different input: the case with an empty public key and no manifest must still resolve
// to manual only, so an empty key counts as not set.
BundleInfo bundleWith(std::optional<std::string> download, std::optional<std::string> manifest,
                      std::optional<std::string> key) {
    std::map<std::string, BundleValue> values;
    if (download) {
        values.emplace(ConnectorUpdateConfiguration::downloadURLKey, *download);
    }
    if (manifest) {
        values.emplace(ConnectorUpdateConfiguration::manifestURLKey, *manifest);
    }
    if (key) {
        values.emplace(ConnectorUpdateConfiguration::publicKeyKey, *key);
    }
    return BundleInfo(values);
}

// A text that does not parse fails the test without ending it. The caller goes on with a default
// UpdateURL, so later mismatches in the same test may just follow from this one.
UpdateURL urlOf(const std::string& text) {
    auto parsed = UpdateURL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(UpdateURL{});
}

TEST(ConnectorUpdateConfigurationTest, TheURLRuleAcceptsOnlyHttpsOnTheOfficialHostAndPort443) {
    // Two rows test the host comparison from both ends: "x" put before the official host keeps its
    // ending, and ".example.com" put after it keeps its beginning. Both must be refused, while a
    // true subdomain passes, even in mixed case.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"https://" + official + "/download/", true},
        {"HTTPS://Updates." + official + ":443/manifest.json", true},
        {"  https://" + official + "/m.json\n", true},
        {"http://" + official + "/", false},
        {"https://" + official + ":8443/", false},
        {"https://user@" + official + "/", false},
        {"https://user:secret@" + official + "/", false},
        {"https://example.com/", false},
        {"https://x" + official + "/", false},
        {"https://" + official + ".example.com/", false},
        {"https://" + official + "/a\nb", false},
        {"https://$(HOST)/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ConnectorUpdateConfiguration::officialURL(testCase.text).has_value(),
                  testCase.accepted)
            << testCase.text;
    }
    // Acceptance is not enough: the returned URL must carry the text with the outer blanks
    // removed.
    const auto trimmed = ConnectorUpdateConfiguration::officialURL(" https://" + official + "/ ");
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->text, "https://" + official + "/");
}

TEST(ConnectorUpdateConfigurationTest, SettingsResolveToSignedManualOnlyOrInvalid) {
    const std::string manifest = "https://updates." + official + "/connector.json";
    const std::string download = "https://" + official + "/get/";
    const Resolution manualDefault{
        Resolution::ManualOnly{ConnectorUpdateConfiguration::defaultDownloadURL()}};
    const Resolution invalid{Resolution::Invalid{}};
    // A download page that breaks the URL rule falls back to the default page. A manifest or key
    // that is set but unusable, or set without the other, gives Invalid instead of dropping
    // quietly to manual only. The unexpanded $(MANIFEST_URL) counts as not set, so without a key
    // it ends in the manual default.
    const struct {
        const char* name;
        BundleInfo bundle;
        Resolution expected;
    } cases[] = {
        {"nothing set", bundleWith(std::nullopt, std::nullopt, std::nullopt), manualDefault},
        {"own download page", bundleWith(download, std::nullopt, std::nullopt),
         Resolution{Resolution::ManualOnly{urlOf(download)}}},
        {"download page over http", bundleWith("http://" + official + "/", std::nullopt, ""),
         manualDefault},
        {"download page on port 8443",
         bundleWith("https://" + official + ":8443/", std::nullopt, std::nullopt), manualDefault},
        {"download page on another host",
         bundleWith("https://example.com/", std::nullopt, std::nullopt), manualDefault},
        {"unexpanded manifest setting", bundleWith(std::nullopt, "$(MANIFEST_URL)", std::nullopt),
         manualDefault},
        {"manifest without key", bundleWith(std::nullopt, manifest, std::nullopt), invalid},
        {"key without manifest", bundleWith(std::nullopt, std::nullopt, validKey), invalid},
        {"manifest with a line break inside", bundleWith(std::nullopt, manifest + "\nx", validKey),
         invalid},
        {"manifest on another host", bundleWith(std::nullopt, "https://example.com/m", validKey),
         invalid},
        {"key of 31 bytes",
         bundleWith(std::nullopt, manifest, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="),
         invalid},
        {"key of 33 bytes",
         bundleWith(std::nullopt, manifest, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"),
         invalid},
        {"key with a space inside",
         bundleWith(std::nullopt, manifest, "AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8="),
         invalid},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ConnectorUpdateConfiguration::resolve(testCase.bundle), testCase.expected)
            << testCase.name;
    }

    const auto resolved = ConnectorUpdateConfiguration::resolve(
        bundleWith(download, " " + manifest + "\n", validKey));
    // get_if gives null for the other two outcomes, and the assertion then ends the test before
    // the pointer is used.
    const auto* signedCheck = std::get_if<Resolution::Signed>(&resolved.value);
    ASSERT_NE(signedCheck, nullptr);
    EXPECT_EQ(signedCheck->configuration.manifestURL, urlOf(manifest));
    EXPECT_EQ(signedCheck->configuration.manualDownloadURL, urlOf(download));
    // Index 31 is the last of the 32 key bytes, so a key shifted or cut short in decoding would
    // show here.
    EXPECT_EQ(signedCheck->configuration.publicKey[31], 0x1f);
}

TEST(ConnectorUpdateConfigurationTest, TheDefaultPageIsTheOfficialHostsConnectorDownload) {
    EXPECT_EQ(ConnectorUpdateConfiguration::defaultDownloadURL().text,
              "https://" + official + "/download/gpg-connector/");
}

TEST(UpdateURLTest, ParsesPartsAndResolvesRedirectTargets) {
    const UpdateURL url = urlOf("HTTPS://User:Pw@Host.Example:8443/a/b?q=1");
    EXPECT_EQ(url.scheme, "https");
    EXPECT_EQ(url.host, "host.example");
    EXPECT_EQ(url.port, 8443);
    EXPECT_TRUE(url.hasUser);
    EXPECT_TRUE(url.hasPassword);

    // A relative target replaces what follows the last slash, so "c" turns /a/b into /a/c, while
    // "/d" replaces the whole path.
    const UpdateURL base = urlOf("https://host.example/a/b");
    EXPECT_EQ(base.resolve("c")->text, "https://host.example/a/c");
    EXPECT_EQ(base.resolve("/d")->text, "https://host.example/d");
    EXPECT_EQ(base.resolve("https://other.example:444/")->port, 444);
    EXPECT_FALSE(UpdateURL::parse("relative/path"));
    EXPECT_FALSE(UpdateURL::parse("https://exa mple/"));
}

} // namespace
} // namespace ondrik
