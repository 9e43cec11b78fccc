/*
 * Makes team key pairs, signs executables and verifies their signatures from the command line.
 * main finds the command in a table, and parseArguments fills an Invocation and checks it against
 * that command's options and limits before the command's run function sees it. The run functions
 * therefore count on their options having been given and do not check again. Mistakes found before
 * run end with status 2, failures inside it with status 1.
 */
#include "platform/CodeSignature.h"
#include "platform/TeamKeyFile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

namespace CodeSignature = ondrik::CodeSignature;
namespace TeamKeyFile = ondrik::TeamKeyFile;
using ondrik::Error;
using ondrik::Result;
using ondrik::TeamKeyPair;

constexpr const char* usage =
    "Usage:\n"
    "  ondrik-codesign keygen --secret-key FILE --public-key FILE\n"
    "  ondrik-codesign sign --secret-key FILE --identifier ID --team TEAM EXECUTABLE...\n"
    "  ondrik-codesign verify --public-key BASE64|@FILE --identifier ID --team TEAM EXECUTABLE\n"
    "  ondrik-codesign --help\n"
    "\n"
    "keygen  makes a team key pair. The secret key file is private to its owner (0600);\n"
    "        neither file may exist yet.\n"
    "sign    writes EXECUTABLE.ondrik-signature beside each EXECUTABLE.\n"
    "verify  checks that EXECUTABLE is unchanged and signed as ID by team TEAM.\n"
    "\n"
    "ID is 1 to 255 characters of A-Z a-z 0-9 . -; TEAM is 10 characters of A-Z 0-9.\n"
    "Key files hold Base64 text. Exit status: 0 success, 1 failure, 2 usage error.\n";

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// Fields for options that the command does not take stay empty. Executables keep the order in
// which they were given.
struct Invocation {
    std::string secretKey;
    std::string publicKey;
    std::string identifier;
    std::string team;
    std::vector<std::string> executables;
};

using InvocationField = std::string Invocation::*;

// The member pointer says where the value goes, so parseOption can store it without a branch for
// each name.
struct Option {
    std::string_view name;
    InvocationField value;
};

constexpr Option secretKeyOption{"--secret-key", &Invocation::secretKey};
constexpr Option publicKeyOption{"--public-key", &Invocation::publicKey};
constexpr Option identifierOption{"--identifier", &Invocation::identifier};
constexpr Option teamOption{"--team", &Invocation::team};

// Each command takes exactly its options, all of them required.
struct Command {
    std::string_view name;
    std::vector<Option> options;
    // Both limits are inclusive: 0 and 0 for none, 1 and 1 for exactly one.
    std::size_t minimumExecutables;
    std::size_t maximumExecutables;
    // Returns the exit status of the process.
    int (*run)(const Invocation&);
};

Error usageError(std::string message) {
    return Error{"Usage", exitUsage, std::move(message)};
}

int reportUsageError(const std::string& message) {
    std::fprintf(stderr, "ondrik-codesign: %s\nTry 'ondrik-codesign --help'.\n", message.c_str());
    return exitUsage;
}

// Returns the status so that a caller can report and leave in one statement. Messages go to
// stderr, which keeps stdout for results.
int reportFailure(const std::string& subject, const std::string& message) {
    std::fprintf(stderr, "ondrik-codesign: %s: %s\n", subject.c_str(), message.c_str());
    return exitFailure;
}

int reportFailure(const std::string& subject, const Error& error) {
    return reportFailure(subject, error.message);
}

bool pathExists(const std::string& path) {
    struct stat attributes = {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    return ::lstat(path.c_str(), &attributes) == 0;
}

// The secret key file is refused atomically by the library; the public one is
// checked first so a refusal never leaves half a key pair behind.
int runKeygen(const Invocation& invocation) {
    if (pathExists(invocation.publicKey)) {
        return reportFailure(invocation.publicKey,
                             "already exists; key files are never overwritten.");
    }
    const auto pair = TeamKeyPair::generate();
    if (auto written = TeamKeyFile::writeSecretKey(invocation.secretKey, pair.secretKey.span());
        !written) {
        return reportFailure(invocation.secretKey, written.error());
    }
    if (auto written = TeamKeyFile::writePublicKey(invocation.publicKey, pair.publicKey);
        !written) {
        return reportFailure(invocation.publicKey, written.error());
    }
    std::printf("Wrote the secret key to %s and the public key to %s.\n",
                invocation.secretKey.c_str(), invocation.publicKey.c_str());
    return exitSuccess;
}

int runSign(const Invocation& invocation) {
    // The key is read once, before the loop, so an unusable key is reported before an executable
    // is touched.
    const auto secretKey = TeamKeyFile::readSecretKey(invocation.secretKey);
    if (!secretKey) {
        return reportFailure(invocation.secretKey, secretKey.error());
    }
    int status = exitSuccess;
    for (const auto& executable : invocation.executables) {
        const auto signedFile = CodeSignature::signExecutable(executable, invocation.identifier,
                                                              invocation.team, secretKey->span());
        if (!signedFile) {
            // One failure does not stop the rest, and nothing sets the status back. If the second
            // of three files fails, the first and third are still signed and the exit status is 1.
            status = reportFailure(executable, signedFile.error());
            continue;
        }
        std::printf("%s: signed as %s for team %s\n", executable.c_str(),
                    invocation.identifier.c_str(), invocation.team.c_str());
    }
    return status;
}

Result<ondrik::TeamPublicKey> publicKeyFrom(const std::string& argument) {
    // '@' is not in the Base64 alphabet, so it cannot begin a key given as text: "@team.pub" reads
    // the file team.pub, anything else is decoded as the key itself.
    if (argument.starts_with('@')) {
        return TeamKeyFile::readPublicKey(argument.substr(1));
    }
    return ondrik::ClientRequirement::publicKeyFromBase64(argument);
}

int runVerify(const Invocation& invocation) {
    const auto publicKey = publicKeyFrom(invocation.publicKey);
    if (!publicKey) {
        return reportFailure(invocation.publicKey, publicKey.error());
    }
    const ondrik::ClientRequirement requirement{invocation.identifier, invocation.team, *publicKey};
    // front() needs a non-empty list. The table asks for one executable for verify, and
    // checkComplete has enforced it.
    const std::string& executable = invocation.executables.front();
    if (auto verified = CodeSignature::verifyExecutableAt(executable, requirement); !verified) {
        return reportFailure(executable, verified.error());
    }
    std::printf("%s: valid signature as %s by team %s\n", executable.c_str(),
                invocation.identifier.c_str(), invocation.team.c_str());
    return exitSuccess;
}

const std::array<Command, 3>& commands() {
    // A static table lives until the program ends, so the pointers that findCommand and findOption
    // return into it stay valid.
    static const std::array<Command, 3> table{{
        {"keygen", {secretKeyOption, publicKeyOption}, 0, 0, runKeygen},
        {"sign",
         {secretKeyOption, identifierOption, teamOption},
         1,
         std::numeric_limits<std::size_t>::max(),
         runSign},
        {"verify", {publicKeyOption, identifierOption, teamOption}, 1, 1, runVerify},
    }};
    return table;
}

// Names must match exactly, without abbreviations; nullptr means there is no such command.
const Command* findCommand(std::string_view name) {
    const auto& table = commands();
    const auto found = std::ranges::find(table, name, &Command::name);
    return found == table.end() ? nullptr : &*found;
}

const Option* findOption(const Command& command, std::string_view name) {
    const auto found = std::ranges::find(command.options, name, &Option::name);
    return found == command.options.end() ? nullptr : &*found;
}

// Asks what the command accepts, not what the user typed.
bool takes(const Command& command, const Option& option) {
    return findOption(command, option.name) != nullptr;
}

Result<void> parseOption(const Command& command, std::string_view name, const char* value,
                         Invocation& invocation, std::vector<std::string_view>& given) {
    // An unknown option is refused first, so "sign --foo" is told that sign does not take it, not
    // that a value is missing.
    const Option* option = findOption(command, name);
    if (option == nullptr) {
        return ondrik::fail(
            usageError(std::string(command.name) + " does not take " + std::string(name) + "."));
    }
    if (std::ranges::find(given, name) != given.end()) {
        return ondrik::fail(usageError(std::string(name) + " is given twice."));
    }
    if (value == nullptr) {
        return ondrik::fail(usageError(std::string(name) + " needs a value."));
    }
    invocation.*option->value = value;
    // Presence is tracked by name instead of by a filled field, so an option given an empty value
    // still counts as given. The views point into argv and stay valid.
    given.push_back(name);
    return {};
}

Result<void> checkComplete(const Command& command, const std::vector<std::string_view>& given,
                           std::size_t executableCount) {
    for (const auto& option : command.options) {
        if (std::ranges::find(given, option.name) == given.end()) {
            return ondrik::fail(
                usageError(std::string(command.name) + " needs " + std::string(option.name) + "."));
        }
    }
    if (executableCount < command.minimumExecutables) {
        return ondrik::fail(usageError(std::string(command.name) + " needs an EXECUTABLE."));
    }
    if (executableCount > command.maximumExecutables) {
        // The table's finite maximums are 0 and 1, so two words are enough. A command with another
        // limit would need a new text here.
        return ondrik::fail(usageError(std::string(command.name) + " takes " +
                                       (command.maximumExecutables == 0 ? "no" : "one") +
                                       " EXECUTABLE."));
    }
    return {};
}

Result<void> checkValues(const Command& command, const Invocation& invocation) {
    // The takes() test is needed because keygen has neither field and its empty strings would be
    // refused.
    if (takes(command, identifierOption) &&
        !CodeSignature::isValidIdentifier(invocation.identifier)) {
        return ondrik::fail(usageError("the identifier must be 1 to 255 characters, each an ASCII "
                                       "letter, a digit, '.' or '-'."));
    }
    if (takes(command, teamOption) && !CodeSignature::isValidTeamIdentifier(invocation.team)) {
        return ondrik::fail(usageError(
            "the team must be 10 characters, each an upper-case ASCII letter or a digit."));
    }
    // Just keygen takes both options. It creates the two files one after the other, so they cannot
    // share a path.
    if (takes(command, publicKeyOption) && takes(command, secretKeyOption) &&
        invocation.secretKey == invocation.publicKey) {
        return ondrik::fail(usageError("the secret and public key files must differ."));
    }
    return {};
}

// "--" ends the options, so an executable may start with a dash.
Result<Invocation> parseArguments(const Command& command, std::span<char* const> arguments) {
    Invocation invocation;
    std::vector<std::string_view> given;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "--") {
            // When "--" is the last argument, index + 1 equals the size and the rest is empty.
            const auto rest = arguments.subspan(index + 1);
            invocation.executables.insert(invocation.executables.end(), rest.begin(), rest.end());
            break;
        }
        // Options and executables may come in any order. A lone "-" is treated as an option and
        // refused.
        if (!argument.starts_with('-')) {
            invocation.executables.emplace_back(argument);
            continue;
        }
        // The next argument is the value whatever it looks like, even with a leading dash, and the
        // extra step keeps it from being read again. The form "--team=X" is looked up as one name
        // and refused. A null value marks an option at the end of the line.
        const char* value = index + 1 < arguments.size() ? arguments[index + 1] : nullptr;
        ++index;
        if (auto parsed = parseOption(command, argument, value, invocation, given); !parsed) {
            return ondrik::fail(parsed.error());
        }
    }
    // Completeness comes before the values, so a forgotten --identifier is reported as missing and
    // not as an invalid empty one.
    if (auto complete = checkComplete(command, given, invocation.executables.size()); !complete) {
        return ondrik::fail(complete.error());
    }
    if (auto valid = checkValues(command, invocation); !valid) {
        return ondrik::fail(valid.error());
    }
    return invocation;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return reportUsageError("no command given.");
    }
    const std::string_view commandName = argv[1];
    // Help is recognised just in place of a command and needs neither libsodium nor further
    // arguments.
    if (commandName == "--help" || commandName == "-h") {
        std::fputs(usage, stdout);
        return exitSuccess;
    }
    const Command* command = findCommand(commandName);
    if (command == nullptr) {
        return reportUsageError("unknown command \"" + std::string(commandName) + "\".");
    }
    // sodium_init returns 1 when the library is already initialised, so just a negative result is
    // a failure. It has to come before the commands, which generate keys, sign and verify.
    if (sodium_init() < 0) {
        std::fputs("ondrik-codesign: libsodium could not be initialised.\n", stderr);
        return exitFailure;
    }
    const auto invocation = parseArguments(
        *command, std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
    if (!invocation) {
        return reportUsageError(invocation.error().message);
    }
    return command->run(*invocation);
}
