/*
 * Decodes an update manifest and checks its version numbers, its signed text and how its signature
 * is judged. The manifest is signed again with a key made here, which lets inputs without a valid
 * signature reach the checks behind it. Comparing the verdicts before and after signing shows what
 * the signature alone decides. Verification uses one fixed running version, build and key
 * throughout, so the verdicts can be compared.
 */
#include "FuzzSupport.h"
#include "protocol/Base64.h"
#include "update/ConnectorUpdateManifest.h"
#include "update/ConnectorUpdateVerificationError.h"

#include <algorithm>
#include <array>
#include <sodium.h>

namespace ondrik {
namespace {

using fuzz::check;

constexpr const char* runningVersion = "1.0.0";
constexpr const char* runningBuild = "1";
// Counts the heading line too. It must change together with the number of lines in the signed
// text.
constexpr std::size_t signedLineCount = 9;
constexpr std::size_t maximumVersionComponents = 8;

struct TestKey {
    UpdatePublicKey publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
};

// A fixed seed, so a signed seed input stays signed from one run to the next.
const TestKey& testKey() {
    // Made once, on first use. The library is initialised before the key pair is derived.
    static const TestKey key = [] {
        check(sodium_init() >= 0, "libsodium initialises");
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(0x4F);
        TestKey made;
        crypto_sign_seed_keypair(made.publicKey.data(), made.secretKey.data(), seed.data());
        return made;
    }();
    return key;
}

// An error means the manifest was refused. Both true and false are verdicts on an accepted one, so
// callers must test for a value before reading it.
Result<bool> verified(const ConnectorUpdateManifest& manifest) {
    return ConnectorUpdateManifest::verify(manifest, runningVersion, runningBuild,
                                           testKey().publicKey);
}

bool failedWith(const Result<bool>& result, const ConnectorUpdateVerificationError& error) {
    return !result && result.error() == error.toError();
}

// The text is empty just before the first component, which therefore gets no dot: 1, 0 and 12 give
// "1.0.12".
std::string joined(const std::vector<std::int64_t>& components) {
    std::string text;
    for (const std::int64_t component : components) {
        text += (text.empty() ? "" : ".") + std::to_string(component);
    }
    return text;
}

void checkVersion(const std::string& text) {
    using Manifest = ConnectorUpdateManifest;
    const auto components = Manifest::numericVersion(text);
    if (!components) {
        return;
    }
    check(!components->empty() && components->size() <= maximumVersionComponents &&
              std::ranges::all_of(*components, [](std::int64_t part) { return part >= 0; }),
          "a version has one to eight components, none negative");
    check(Manifest::numericVersion(joined(*components)) == components,
          "a version reads the same when written plainly");
    // Neither side may be less, so 1.2 and 1.2.0 must rank as equal. The padded list can reach
    // nine components, which is fine here because it is compared directly and not parsed.
    auto padded = *components;
    padded.push_back(0);
    check(!Manifest::numericVersionLess(*components, *components) &&
              !Manifest::numericVersionLess(*components, padded) &&
              !Manifest::numericVersionLess(padded, *components),
          "a version is not less than itself, with or without a trailing zero");
}

void checkSignedText(const ConnectorUpdateManifest& manifest) {
    const auto text = manifest.signedText();
    if (!text) {
        return;
    }
    // A line feed inside a field would raise the count to ten and could make one field pass for
    // two.
    check(text->starts_with("ondrik-gpg-connector-update\n") && text->ends_with('\n') &&
              static_cast<std::size_t>(std::ranges::count(*text, '\n')) == signedLineCount &&
              text->find('\r') == std::string::npos,
          "the signed text is nine lines, each ended by a line feed");
}

// A change to any signed field must cost the signature.
void checkTampering(const ConnectorUpdateManifest& signedManifest) {
    // Each change must really alter its field, or the untouched signature would still fit. An
    // added zero turns "1.2" into "1.20", and flipping the lowest bit turns 4 into 5 and 5 into 4.
    const std::array<void (*)(ConnectorUpdateManifest&), 4> tamperings{
        [](ConnectorUpdateManifest& manifest) { manifest.version += "0"; },
        [](ConnectorUpdateManifest& manifest) { manifest.build += "0"; },
        [](ConnectorUpdateManifest& manifest) { manifest.minimumProtocolVersion ^= 1; },
        [](ConnectorUpdateManifest& manifest) { manifest.maximumProtocolVersion ^= 1; },
    };
    for (const auto tamper : tamperings) {
        // A fresh copy for each change, so that every field is tested by itself.
        ConnectorUpdateManifest tampered = signedManifest;
        tamper(tampered);
        check(!verified(tampered).has_value(), "a tampered manifest is refused");
    }
}

// Signing the decoded manifest with the test key shows what its signature alone decided.
void checkSigned(const ConnectorUpdateManifest& manifest) {
    const auto original = verified(manifest);
    const auto json = ConnectorUpdateManifest::signedJSON(manifest, testKey().secretKey);
    check(json.has_value() == manifest.signedText().has_value(),
          "a manifest can be signed exactly when it has a signed text");
    if (!json) {
        return;
    }
    // Decoding the written JSON, rather than setting the signature on a copy, puts the writer
    // under test as well.
    auto resigned = ConnectorUpdateManifest::decode(*json);
    check(resigned.has_value(), "a signed manifest decodes");
    const auto result = verified(*resigned);
    // Other refusals remain possible here; just a bad signature is ruled out.
    check(!failedWith(result, ConnectorUpdateVerificationError::invalidSignature()),
          "the test key's own signature is authentic");
    // A manifest refused for another reason could be refused again after tampering, which would
    // prove nothing about the signature.
    if (result) {
        checkTampering(*resigned);
    }
    // A signature that does not decode or has the wrong length is left out of the next comparison,
    // as it may itself be what makes the original invalid.
    const bool signatureWellFormed =
        Base64::decode(manifest.signature).has_value() &&
        Base64::decode(manifest.signature)->size() == crypto_sign_BYTES;
    if (signatureWellFormed) {
        // Both manifests must be reported as invalid or neither, because they differ in nothing
        // but the signature.
        check(failedWith(original, ConnectorUpdateVerificationError::invalidManifest()) ==
                  failedWith(result, ConnectorUpdateVerificationError::invalidManifest()),
              "only the signature tells a well-formed manifest from an authentic one");
    }
    // The original passes when it already carries a signature by the test key, which the fixed
    // seed makes possible for stored inputs.
    if (original) {
        check(result.has_value() && *result == *original,
              "an authentic manifest's verdict does not depend on its signature's text");
    }
    // With the original signature put back, plain equality covers all the other fields at once.
    resigned->signature = manifest.signature;
    check(*resigned == manifest, "signing changes nothing but the signature");
}

} // namespace
} // namespace ondrik

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondrik;
    const auto manifest = ConnectorUpdateManifest::decode(fuzz::textOf(data, size));
    if (!manifest) {
        return 0;
    }
    checkVersion(manifest->version);
    checkVersion(manifest->build);
    checkSignedText(*manifest);
    checkSigned(*manifest);
    return 0;
}
