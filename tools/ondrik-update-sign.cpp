#include "platform/AsciiText.h"
#include "platform/TeamKeyFile.h"
#include "update/ConnectorUpdateManifest.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

using ondrik::ConnectorUpdateManifest;
using ondrik::Error;
using ondrik::Result;

constexpr const char* usage =
    "Usage:\n"
    "  ondrik-update-sign --secret-key FILE --version V --build B --download-url URL\n"
    "                     [--release-notes-url URL] --sha256 HEX\n"
    "                     [--minimum-protocol-version N] [--maximum-protocol-version N]\n"
    "                     [--format-version N]\n"
    "  ondrik-update-sign --help\n"
    "\n"
    "Writes a signed connector update manifest (one JSON object) to standard output.\n"
    "The secret key file is one written by 'ondrik-codesign keygen' and must be private\n"
    "to its owner. The protocol versions default to 1 and 2, the format version to 1.\n"
    "The values are signed as given; the connector decides whether it accepts them.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// Everything stays text until manifestFrom. The optionals tell an option that was not given from
// one given as an empty string.
struct Arguments {
    std::optional<std::string> secretKey;
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::optional<std::string> downloadURL;
    std::optional<std::string> releaseNotesURL;
    std::optional<std::string> sha256;
    std::optional<std::string> minimumProtocolVersion;
    std::optional<std::string> maximumProtocolVersion;
    std::optional<std::string> formatVersion;
};

using ArgumentField = std::optional<std::string> Arguments::*;

struct Option {
    std::string_view name;
    ArgumentField value;
    // Tested after all words have been read, so the options may come in any order.
    bool required;
};

// The order decides which missing option is reported first. Keep the size in step with the rows:
// too large a number would compile and leave an entry with an empty name and a null member
// pointer.
constexpr std::array<Option, 9> options{{
    {"--secret-key", &Arguments::secretKey, true},
    {"--version", &Arguments::version, true},
    {"--build", &Arguments::build, true},
    {"--download-url", &Arguments::downloadURL, true},
    {"--release-notes-url", &Arguments::releaseNotesURL, false},
    {"--sha256", &Arguments::sha256, true},
    {"--minimum-protocol-version", &Arguments::minimumProtocolVersion, false},
    {"--maximum-protocol-version", &Arguments::maximumProtocolVersion, false},
    {"--format-version", &Arguments::formatVersion, false},
}};

// main prints the message and returns the usage status itself, so the code stored here is not what
// sets the exit status.
Error usageError(std::string message) {
    return Error{"Usage", exitUsage, std::move(message)};
}

int reportUsageError(const std::string& message) {
    std::fprintf(stderr, "ondrik-update-sign: %s\nTry 'ondrik-update-sign --help'.\n",
                 message.c_str());
    return exitUsage;
}

int reportFailure(const std::string& subject, const Error& error) {
    std::fprintf(stderr, "ondrik-update-sign: %s: %s\n", subject.c_str(), error.message.c_str());
    return exitFailure;
}

// Stores one value. An unknown name is reported before a repeated one, and a repeated one before a
// missing value.
Result<void> parseOption(std::string_view name, const char* value, Arguments& arguments) {
    const auto option = std::ranges::find(options, name, &Option::name);
    if (option == options.end()) {
        return ondrik::fail(usageError("unknown argument \"" + std::string(name) + "\"."));
    }
    // Presence counts, not content, so a second use is refused even if the first value was empty.
    if ((arguments.*option->value).has_value()) {
        return ondrik::fail(usageError(std::string(name) + " is given twice."));
    }
    if (value == nullptr) {
        return ondrik::fail(usageError(std::string(name) + " needs a value."));
    }
    arguments.*option->value = value;
    return {};
}

// Words are read strictly in pairs, names at 0, 2, 4 and values after them. There are no
// positional arguments, so any other word in a name's place is an unknown argument. With three
// words the last name has no partner and gets a null value, which parseOption refuses.
Result<Arguments> parseArguments(std::span<char* const> words) {
    Arguments arguments;
    for (std::size_t index = 0; index < words.size(); index += 2) {
        const char* value = index + 1 < words.size() ? words[index + 1] : nullptr;
        if (auto parsed = parseOption(words[index], value, arguments); !parsed) {
            return ondrik::fail(parsed.error());
        }
    }
    for (const auto& option : options) {
        if (option.required && !(arguments.*option.value).has_value()) {
            return ondrik::fail(usageError(std::string(option.name) + " is required."));
        }
    }
    return arguments;
}

// Replaces a parse failure with a usage error that names the option and quotes the text.
Result<ondrik::UpdateURL> urlOption(const std::string& text, std::string_view name) {
    auto url = ondrik::UpdateURL::parse(text);
    if (!url) {
        return ondrik::fail(
            usageError(std::string(name) + " must be an absolute URL, not \"" + text + "\"."));
    }
    return *url;
}

// Fills the three number fields of the manifest, from the option if given and otherwise from the
// default. The values are not compared with each other here, so a minimum of 3 beside the default
// maximum of 2 passes this step.
Result<void> readIntegers(const Arguments& arguments, ConnectorUpdateManifest& manifest) {
    const struct {
        // The rows hold references into the arguments and the manifest, so a result lands directly
        // in the manifest. Assigning through target works although the rows are const, because
        // that does not make the referenced number const.
        const std::optional<std::string>& text;
        std::string_view name;
        std::int64_t fallback;
        std::int64_t& target;
    } integers[] = {
        {arguments.formatVersion, "--format-version", 1, manifest.formatVersion},
        {arguments.minimumProtocolVersion, "--minimum-protocol-version", 1,
         manifest.minimumProtocolVersion},
        {arguments.maximumProtocolVersion, "--maximum-protocol-version", 2,
         manifest.maximumProtocolVersion},
    };
    for (const auto& integer : integers) {
        if (!integer.text) {
            integer.target = integer.fallback;
            continue;
        }
        // The whole text must be a number: "1x" is refused, not read as 1.
        const auto value = ondrik::AsciiText::decimalNumber(*integer.text);
        if (!value) {
            return ondrik::fail(usageError(std::string(integer.name) +
                                           " must be a whole number, not \"" + *integer.text +
                                           "\"."));
        }
        integer.target = *value;
    }
    return {};
}

// Expects arguments from a successful parseArguments. The required optionals are dereferenced
// without a test because that function has already refused missing ones.
Result<ConnectorUpdateManifest> manifestFrom(const Arguments& arguments) {
    ConnectorUpdateManifest manifest;
    if (auto read = readIntegers(arguments, manifest); !read) {
        return ondrik::fail(read.error());
    }
    auto downloadURL = urlOption(*arguments.downloadURL, "--download-url");
    if (!downloadURL) {
        return ondrik::fail(std::move(downloadURL).error());
    }
    manifest.downloadURL = std::move(*downloadURL);
    // Without this option the manifest's field keeps its default.
    if (arguments.releaseNotesURL) {
        auto releaseNotesURL = urlOption(*arguments.releaseNotesURL, "--release-notes-url");
        if (!releaseNotesURL) {
            return ondrik::fail(std::move(releaseNotesURL).error());
        }
        manifest.releaseNotesURL = std::move(*releaseNotesURL);
    }
    // These three are copied as given, with no check of their form at this stage.
    manifest.version = *arguments.version;
    manifest.build = *arguments.build;
    manifest.sha256 = *arguments.sha256;
    return manifest;
}

} // namespace

int main(int argc, char** argv) {
    const std::span<char* const> words(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    if (words.size() == 1 &&
        (std::string_view(words[0]) == "--help" || std::string_view(words[0]) == "-h")) {
        std::fputs(usage, stdout);
        return exitSuccess;
    }
    const auto arguments = parseArguments(words);
    if (!arguments) {
        return reportUsageError(arguments.error().message);
    }
    const auto manifest = manifestFrom(*arguments);
    if (!manifest) {
        return reportUsageError(manifest.error().message);
    }
    if (sodium_init() < 0) {
        std::fputs("ondrik-update-sign: libsodium could not be initialised.\n", stderr);
        return exitFailure;
    }
    const auto secretKey = ondrik::TeamKeyFile::readSecretKey(*arguments->secretKey);
    if (!secretKey) {
        return reportFailure(*arguments->secretKey, secretKey.error());
    }
    const auto json = ConnectorUpdateManifest::signedJSON(*manifest, secretKey->span());
    if (!json) {
        return reportFailure("the manifest", json.error());
    }
    std::printf("%s\n", json->c_str());
    return exitSuccess;
}
