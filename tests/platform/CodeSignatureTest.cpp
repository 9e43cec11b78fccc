/*
 * Signs copies of a real executable with freshly generated team keys, then checks that
 * verification accepts them untouched and refuses the altered ones with a particular code and
 * message. The signature is a text file beside the executable, so a test can alter either of the
 * two and verify again. Other tests cover the requirement read from bundle settings, which says
 * what identifier, team and key to expect, and the strict decoding of that key. The last group
 * runs the signing tool as a child process and judges its exit status, its standard error and the
 * files it leaves. No keys or files pass from one test to another.
 */
#include "platform/CodeSignature.h"

#include "platform/FileDescriptor.h"
#include "support/TemporaryDirectory.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ondrik {
namespace {

// The layout pattern in the first test spells out both values again, and the tampered claim case
// relies on the leading "com.", so a change here must be made there too.
constexpr const char* identifier = "com.brisolve.ondrik";
constexpr const char* team = "Q5KW3RP9HV";

// A file that cannot be opened reads as empty text.
std::string readText(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the text has reached the file
// before the next step reads it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void appendText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Rewrites the whole file with one occurrence changed. If the text is not found, the assertion
// returns from this helper only: the file stays as it was and the calling test goes on with a
// recorded failure. Replacing "ELF" by "ELG" keeps the length, so the size still agrees and only
// the digest can reveal the change.
void replaceFirst(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = readText(path);
    const auto position = text.find(from);
    ASSERT_NE(position, std::string::npos) << from;
    writeText(path, text.replace(position, from.size(), to));
}

unsigned int permissionsOf(const std::string& path) {
    struct stat attributes = {};
    EXPECT_EQ(::stat(path.c_str(), &attributes), 0) << path;
    return attributes.st_mode & 07777;
}

// A copy of a real program, so the bytes hashed are those of an executable.
class ExecutableCopy {
public:
    ExecutableCopy() : executable_(directory_ / "client") {
        std::filesystem::copy_file("/bin/true", executable_);
    }

    const std::string& path() const { return executable_; }
    std::string signature() const { return executable_ + CodeSignature::signatureSuffix; }
    std::string operator/(const std::string& name) const { return directory_ / name; }

private:
    // Must stay declared before executable_, whose initial value is built from it.
    testing::TemporaryDirectory directory_;
    std::string executable_;
};

TEST(CodeSignatureTest, SignedExecutableVerifiesByPathAndByDescriptor) {
    const ExecutableCopy copy;
    const TeamKeyPair keys = TeamKeyPair::generate();
    ASSERT_TRUE(
        CodeSignature::signExecutable(copy.path(), identifier, team, keys.secretKey.span()));

    // The whole file has to match, down to the last line feed. A SHA-256 digest is 32 bytes, hence
    // 64 hexadecimal digits. A 64-byte signature takes 21 full groups of four Base64 characters,
    // then two more and two padding signs: 84 + 2 = 86 before the "==". The size may not begin
    // with a zero.
    const std::regex layout("format: ondrik-codesign 2\n"
                            "identifier: com\\.brisolve\\.ondrik\n"
                            "team: Q5KW3RP9HV\n"
                            "size: ([1-9][0-9]*)\n"
                            "sha256: [0-9a-f]{64}\n"
                            "signature: [A-Za-z0-9+/]{86}==\n");
    const std::string text = readText(copy.signature());
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(text, fields, layout)) << text;
    // The only group in the pattern is the size, which must be that of the executable as it lies
    // on disk.
    EXPECT_EQ(fields[1].str(), std::to_string(std::filesystem::file_size(copy.path())));

    const ClientRequirement requirement{identifier, team, keys.publicKey};
    const auto byPath = CodeSignature::verifyExecutableAt(copy.path(), requirement);
    EXPECT_TRUE(byPath) << byPath.error().message;
    // The second route gets files that are already open, and has to reach the same verdict as the
    // route by path.
    const FileDescriptor descriptor(::open(copy.path().c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor signature(::open(copy.signature().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(CodeSignature::verifyExecutable(descriptor.get(), signature.get(), copy.signature(),
                                                requirement));
}

TEST(CodeSignatureTest, CommandLineClientIdentifierCountsOnlyWhereAdmitted) {
    const ExecutableCopy copy;
    const TeamKeyPair keys = TeamKeyPair::generate();
    ASSERT_TRUE(CodeSignature::signExecutable(copy.path(), "com.brisolve.ondrik.gpg-client", team,
                                              keys.secretKey.span()));
    // Not const, because the same requirement is widened below while the signed file stays the
    // same; the change of verdict is then due to that one field.
    ClientRequirement requirement{identifier, team, keys.publicKey};
    const auto refused = CodeSignature::verifyExecutableAt(copy.path(), requirement);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code,
              static_cast<std::int64_t>(CodeSignatureError::identifierMismatch));

    requirement.commandLineClientIdentifier = "com.brisolve.ondrik.gpg-client";
    const auto admitted = CodeSignature::verifyExecutableAt(copy.path(), requirement);
    EXPECT_TRUE(admitted) << admitted.error().message;
}

using Alteration = void (*)(const ExecutableCopy&);

// One case: what is signed and with which key, what is changed afterwards, and the code and part
// of the message expected.
struct Refusal {
    const char* name;
    const char* signedIdentifier;
    const char* signedTeam;
    bool signedWithAnotherKey;
    // A plain function pointer, so only lambdas without captures fit; they may still use the
    // constants at namespace scope.
    Alteration alter;
    CodeSignatureError expected;
    const char* messagePart;
};

TEST(CodeSignatureTest, RefusesEveryDeviation) {
    // The cases with an empty alteration are wrong from the moment of signing; the others are
    // signed correctly and then damaged. The oversized case adds 4096 line feeds, which takes the
    // file past 4096 bytes whatever its length was before.
    const std::vector<Refusal> refusals{
        {"unsigned copy", identifier, team, false,
         [](const ExecutableCopy& copy) { std::filesystem::remove(copy.signature()); },
         CodeSignatureError::unreadableSignature, "missing"},
        {"another team key", identifier, team, true, [](const ExecutableCopy&) {},
         CodeSignatureError::badSignature, "not made with the key"},
        {"another identifier", "com.example.other", team, false, [](const ExecutableCopy&) {},
         CodeSignatureError::identifierMismatch, "com.example.other"},
        {"another team identifier", identifier, "ZZZZZZZZZZ", false, [](const ExecutableCopy&) {},
         CodeSignatureError::teamMismatch, "ZZZZZZZZZZ"},
        {"grown after signing", identifier, team, false,
         [](const ExecutableCopy& copy) { appendText(copy.path(), "x"); },
         CodeSignatureError::sizeMismatch, "bytes signed"},
        {"truncated after signing", identifier, team, false,
         [](const ExecutableCopy& copy) {
             // One byte less gives the same code as one byte more: the size must be equal, not
             // merely large enough.
             std::filesystem::resize_file(copy.path(), std::filesystem::file_size(copy.path()) - 1);
         },
         CodeSignatureError::sizeMismatch, "bytes signed"},
        {"modified in place after signing", identifier, team, false,
         [](const ExecutableCopy& copy) { replaceFirst(copy.path(), "ELF", "ELG"); },
         CodeSignatureError::digestMismatch, "changed"},
        {"signed by the older unsized format", identifier, team, false,
         [](const ExecutableCopy& copy) {
             // Drops the size line and sets the format number back to 1. The message must tell the
             // user to sign again, not only that the file is malformed.
             const std::string text = readText(copy.signature());
             writeText(copy.signature(),
                       std::regex_replace(std::regex_replace(text, std::regex("size: .*\n"), ""),
                                          std::regex("codesign 2"), "codesign 1"));
         },
         CodeSignatureError::malformedSignature, "sign the program again"},
        {"tampered signature line", identifier, team, false,
         [](const ExecutableCopy& copy) {
             std::string text = readText(copy.signature());
             // "signature: " is 11 characters long, so this is the first Base64 character of the
             // signature.
             char& first = text[text.find("signature: ") + 11];
             // The character is certain to change: an A becomes B, and anything else becomes A.
             // Both belong to the alphabet, so the line stays well formed and only the signature
             // check can fail.
             first = first == 'A' ? 'B' : 'A';
             writeText(copy.signature(), text);
         },
         CodeSignatureError::badSignature, "not made with the key"},
        {"tampered claim", identifier, team, false,
         [](const ExecutableCopy& copy) {
             // The new identifier would not match the requirement either, yet badSignature is
             // expected: the signature must be checked before the claims it covers are compared.
             replaceFirst(copy.signature(), "identifier: com.", "identifier: org.");
         },
         CodeSignatureError::badSignature, "not made with the key"},
        {"extra line", identifier, team, false,
         [](const ExecutableCopy& copy) { appendText(copy.signature(), "note: x\n"); },
         CodeSignatureError::malformedSignature, "six lines"},
        {"missing line", identifier, team, false,
         [](const ExecutableCopy& copy) {
             // The line feed goes as well, so five lines remain and not an empty one in the
             // middle.
             replaceFirst(copy.signature(), std::string("team: ") + team + "\n", "");
         },
         CodeSignatureError::malformedSignature, "six lines"},
        {"CR LF endings", identifier, team, false,
         [](const ExecutableCopy& copy) {
             std::string text = readText(copy.signature());
             // There are still six line feeds, so the refusal is for the carriage return left at
             // the end of the lines, not for their number.
             writeText(copy.signature(), std::regex_replace(text, std::regex("\n"), "\r\n"));
         },
         CodeSignatureError::malformedSignature, "malformed"},
        {"oversized", identifier, team, false,
         [](const ExecutableCopy& copy) { appendText(copy.signature(), std::string(4096, '\n')); },
         CodeSignatureError::malformedSignature, "4096"},
    };
    const TeamKeyPair keys = TeamKeyPair::generate();
    // Used only for signing; the requirement below keeps the public key of the first pair.
    const TeamKeyPair otherKeys = TeamKeyPair::generate();
    for (const auto& refusal : refusals) {
        // The cases share their assertions, so the trace tells which one failed.
        SCOPED_TRACE(refusal.name);
        // A new copy for each case, since the alteration damages it.
        const ExecutableCopy copy;
        const auto& signingKeys = refusal.signedWithAnotherKey ? otherKeys : keys;
        ASSERT_TRUE(CodeSignature::signExecutable(copy.path(), refusal.signedIdentifier,
                                                  refusal.signedTeam,
                                                  signingKeys.secretKey.span()));
        refusal.alter(copy);

        const auto verified =
            CodeSignature::verifyExecutableAt(copy.path(), {identifier, team, keys.publicKey});
        // Must be fatal, because the lines after it read the error of a result that failed.
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().domain, CodeSignature::errorDomain);
        EXPECT_EQ(verified.error().code, static_cast<std::int64_t>(refusal.expected));
        // Only a part is compared, so the wording around it may change.
        EXPECT_NE(verified.error().message.find(refusal.messagePart), std::string::npos)
            << verified.error().message;
    }
}

// Well-formed sizes reach the signature check, which they fail as they were not signed.
TEST(CodeSignatureTest, ASizeIsOneSpellingOfAnInt64) {
    // 9223372036854775807 is the largest signed 64-bit value and 9223372036854775808 is one more,
    // so the first is well formed and the second overflows. A lone 0 is accepted as a spelling,
    // but 00 and 0123 are not, nor are a sign, a space or a hexadecimal prefix.
    const struct {
        const char* size;
        CodeSignatureError expected;
    } sizes[] = {
        {"0", CodeSignatureError::badSignature},
        {"9223372036854775807", CodeSignatureError::badSignature},
        {"", CodeSignatureError::malformedSignature},
        {"0123", CodeSignatureError::malformedSignature},
        {"00", CodeSignatureError::malformedSignature},
        {"+123", CodeSignatureError::malformedSignature},
        {"-1", CodeSignatureError::malformedSignature},
        {" 123", CodeSignatureError::malformedSignature},
        {"0x10", CodeSignatureError::malformedSignature},
        {"9223372036854775808", CodeSignatureError::malformedSignature},
        {"12345678901234567890", CodeSignatureError::malformedSignature},
    };
    const ExecutableCopy copy;
    const TeamKeyPair keys = TeamKeyPair::generate();
    ASSERT_TRUE(
        CodeSignature::signExecutable(copy.path(), identifier, team, keys.secretKey.span()));
    // Kept so that a change starts from the signed text and not from the one altered in the round
    // before. The executable is not touched, so one copy serves all rounds.
    const std::string signedText = readText(copy.signature());
    for (const auto& change : sizes) {
        SCOPED_TRACE(std::string("size \"") + change.size + "\"");
        writeText(copy.signature(), std::regex_replace(signedText, std::regex("size: [0-9]+\n"),
                                                       std::string("size: ") + change.size + "\n"));
        const auto verified =
            CodeSignature::verifyExecutableAt(copy.path(), {identifier, team, keys.publicKey});
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().code, static_cast<std::int64_t>(change.expected))
            << verified.error().message;
    }
}

// Processor time of the whole process, not elapsed time, so waiting for the disk or for other
// programs does not count. 2 seconds and 500000000 nanoseconds give 2.5.
double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Hashing a gigabyte takes seconds; a refusal that reads nothing takes microseconds.
TEST(CodeSignatureTest, AHugeSparseCopyIsRefusedWithoutReadingIt) {
    const ExecutableCopy copy;
    const TeamKeyPair keys = TeamKeyPair::generate();
    ASSERT_TRUE(
        CodeSignature::signExecutable(copy.path(), identifier, team, keys.secretKey.span()));
    // Taken before the file grows, because the message has to name the signed size as well as the
    // present one.
    const auto signedSize = std::filesystem::file_size(copy.path());
    constexpr std::uintmax_t gibibyte = std::uintmax_t{1} << 30;
    // Growing the file this way adds zeros without writing them, so on a file system with sparse
    // files it needs hardly any space.
    std::filesystem::resize_file(copy.path(), gibibyte);

    // Both files are opened before the clock is read, so that only the verification is measured.
    const FileDescriptor executable(::open(copy.path().c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor signature(::open(copy.signature().c_str(), O_RDONLY | O_CLOEXEC));
    const double start = processSeconds();
    const auto verified = CodeSignature::verifyExecutable(
        executable.get(), signature.get(), copy.signature(), {identifier, team, keys.publicKey});
    const double spent = processSeconds() - start;

    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, static_cast<std::int64_t>(CodeSignatureError::sizeMismatch));
    // The present size comes first: "1073741824 bytes, not the ... bytes signed".
    EXPECT_NE(verified.error().message.find(std::to_string(gibibyte) + " bytes, not the " +
                                            std::to_string(signedSize) + " bytes signed"),
              std::string::npos)
        << verified.error().message;
    EXPECT_LT(spent, 0.1);
}

TEST(CodeSignatureTest, TheBundleRequirementNeedsAllThreeSettingsValid) {
    const TeamKeyPair keys = TeamKeyPair::generate();
    // The length macro counts a terminating zero: a 32-byte key takes 44 characters, so the buffer
    // has 45.
    std::string encoded(
        sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL),
        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), keys.publicKey.data(), keys.publicKey.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Left in place, it would be a 45th character of the setting and no part of the Base64 text.
    encoded.pop_back(); // the terminating zero
    const std::map<std::string, BundleValue> complete = {
        {ClientRequirement::identifierKey, std::string(identifier)},
        {ClientRequirement::teamIdentifierKey, std::string(team)},
        {ClientRequirement::teamPublicKeyKey, encoded}};

    const auto requirement = ClientRequirement::fromBundle(BundleInfo(complete));
    ASSERT_TRUE(requirement) << requirement.error().message;
    EXPECT_EQ(requirement->identifier, identifier);
    EXPECT_EQ(requirement->teamIdentifier, team);
    EXPECT_EQ(requirement->teamPublicKey, keys.publicKey);
    EXPECT_FALSE(requirement->commandLineClientIdentifier);
    // Without a Flatpak ID of its own in the bundle, the requirement falls back to the client
    // identifier.
    EXPECT_EQ(requirement->requiredFlatpakApplication(), identifier);
    EXPECT_FALSE(requirement->admitTracedClients);

    // The three optional settings are added to a copy, so the complete map stays as the base for
    // the broken cases below.
    std::map<std::string, BundleValue> development = complete;
    development.emplace(ClientRequirement::commandLineClientIdentifierKey,
                        std::string("com.brisolve.ondrik.gpg-client"));
    development.emplace(ClientRequirement::flatpakApplicationIDKey,
                        std::string("com.brisolve.Ondrik_Beta"));
    development.emplace(ClientRequirement::admitTracedClientsKey, std::string("1"));
    const auto widened = ClientRequirement::fromBundle(BundleInfo(development));
    ASSERT_TRUE(widened) << widened.error().message;
    EXPECT_EQ(widened->commandLineClientIdentifier, "com.brisolve.ondrik.gpg-client");
    EXPECT_EQ(widened->requiredFlatpakApplication(), "com.brisolve.Ondrik_Beta");
    EXPECT_TRUE(widened->admitTracedClients);

    // An empty value means the key is left out; otherwise the value replaces or joins the complete
    // settings. A value of the wrong type, such as true for the team, gives the same code as a
    // badly spelled one. The short key has eight characters with one padding sign, thus five bytes
    // where 32 are needed. The optional settings may be absent, but are refused when present and
    // invalid.
    const struct {
        const char* key;
        std::optional<BundleValue> value;
        CodeSignatureError expected;
    } broken[] = {
        {ClientRequirement::identifierKey, std::nullopt, CodeSignatureError::invalidIdentifier},
        {ClientRequirement::identifierKey, BundleValue(std::string("com brisolve")),
         CodeSignatureError::invalidIdentifier},
        {ClientRequirement::teamIdentifierKey, BundleValue(std::string("q5kw3rp9hv")),
         CodeSignatureError::invalidTeamIdentifier},
        {ClientRequirement::teamIdentifierKey, BundleValue(true),
         CodeSignatureError::invalidTeamIdentifier},
        {ClientRequirement::teamPublicKeyKey, BundleValue(std::string("c2hvcnQ=")),
         CodeSignatureError::invalidKey},
        {ClientRequirement::teamPublicKeyKey, std::nullopt, CodeSignatureError::invalidKey},
        {ClientRequirement::commandLineClientIdentifierKey, BundleValue(std::string("gpg client")),
         CodeSignatureError::invalidIdentifier},
        {ClientRequirement::flatpakApplicationIDKey, BundleValue(std::string("ondrik")),
         CodeSignatureError::invalidIdentifier},
    };
    for (const auto& change : broken) {
        std::map<std::string, BundleValue> values = complete;
        // Needed before emplace, which does not overwrite an existing key: without it the valid
        // value would stay and the bundle would be accepted. For an optional key that is not in
        // the map it does nothing.
        values.erase(change.key);
        if (change.value) {
            values.emplace(change.key, *change.value);
        }
        const auto refused = ClientRequirement::fromBundle(BundleInfo(values));
        ASSERT_FALSE(refused) << change.key;
        EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(change.expected)) << change.key;
    }
}

TEST(CodeSignatureTest, ATeamKeyIsStrictBase64) {
    // The Base64 form of 32 bytes of 0xff: 42 slashes give 42 x 6 = 252 one bits, and 8 stands for
    // 111100, which adds the last four and leaves the two unused bits at zero. With the padding
    // sign that makes 44 characters.
    const std::string allOnes = std::string(42, '/') + "8=";
    EXPECT_TRUE(ClientRequirement::publicKeyFromBase64(allOnes));
    // The first two are negative where char is signed, so a lookup by character must cope with
    // them. The dash and underscore belong to the URL variant of Base64, which is not accepted
    // here.
    for (const char outside : {'\x80', '\xff', '-', '_', ' '}) {
        std::string altered = allOnes;
        altered[0] = outside;
        // Printed as a number, since some of these characters cannot be shown.
        EXPECT_FALSE(ClientRequirement::publicKeyFromBase64(altered)) << int(outside);
    }
}

struct ToolRun {
    // Stays -1 if the tool could not be started or was ended by a signal, so it cannot be mistaken
    // for the 0, 1 or 2 the tests expect.
    int exitStatus = -1;
    std::string errors;
};

// Runs the tool without a shell; its standard error is kept for the checks.
ToolRun runTool(const ExecutableCopy& copy, std::vector<std::string> arguments) {
    // Lies in the directory of the copy and is emptied by the next run, so the text is read back
    // before this function returns.
    const std::string errorsPath = copy / "tool-errors";
    arguments.insert(arguments.begin(), ONDRIK_CODESIGN_EXECUTABLE);
    // These pointers lead into the strings of arguments, which must not be changed or resized from
    // here on. The parameter is a copy, so the caller's list is left alone.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    // The argument list must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    // Returns an error number instead of setting errno. The program is taken by its path, with no
    // search through PATH.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << argv[0];
        return run;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has a meaning only if the process ended by itself.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after the wait, when the tool can write no more.
    run.errors = readText(errorsPath);
    return run;
}

TEST(CodeSignatureToolTest, KeygenWritesAPrivateSecretKeyAndNeverOverwritesIt) {
    const ExecutableCopy copy;
    const std::string secretKey = copy / "team.secret";
    ASSERT_EQ(
        runTool(copy, {"keygen", "--secret-key", secretKey, "--public-key", copy / "team.public"})
            .exitStatus,
        0);
    EXPECT_EQ(permissionsOf(secretKey), 0600U);
    EXPECT_EQ(permissionsOf(copy / "team.public"), 0644U);
    const std::string written = readText(secretKey);
    // The 64-byte secret key takes 88 Base64 characters, and the line feed makes 89.
    EXPECT_EQ(written.size(), 89U);

    const auto again =
        runTool(copy, {"keygen", "--secret-key", secretKey, "--public-key", copy / "other.public"});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.errors.find("already exists"), std::string::npos) << again.errors;
    EXPECT_EQ(readText(secretKey), written);
    // A refused run must not leave a public key that has no secret key to go with it.
    EXPECT_FALSE(std::filesystem::exists(copy / "other.public"));
}

TEST(CodeSignatureToolTest, SignsAndVerifiesUntilTheExecutableChanges) {
    const ExecutableCopy copy;
    const std::string secretKey = copy / "team.secret";
    const std::string publicKey = copy / "team.public";
    ASSERT_EQ(
        runTool(copy, {"keygen", "--secret-key", secretKey, "--public-key", publicKey}).exitStatus,
        0);
    ASSERT_EQ(runTool(copy, {"sign", "--secret-key", secretKey, "--identifier", identifier,
                             "--team", team, copy.path()})
                  .exitStatus,
              0);
    std::string publicKeyText = readText(publicKey);
    // Drops the line feed at the end of the file, so that the argument holds the key alone.
    publicKeyText.pop_back();
    // The key can be given as a file name after an @ sign or as the text itself, and both forms
    // must verify the same signature.
    for (const auto& keyArgument : {"@" + publicKey, publicKeyText}) {
        EXPECT_EQ(runTool(copy, {"verify", "--public-key", keyArgument, "--identifier", identifier,
                                 "--team", team, copy.path()})
                      .exitStatus,
                  0);
    }

    appendText(copy.path(), "x");
    const auto modified = runTool(copy, {"verify", "--public-key", publicKeyText, "--identifier",
                                         identifier, "--team", team, copy.path()});
    // A failed verification exits with 1, apart from the 2 kept for wrong usage.
    EXPECT_EQ(modified.exitStatus, 1);
    EXPECT_NE(modified.errors.find("changed after it was signed"), std::string::npos);
}

TEST(CodeSignatureToolTest, RefusesASecretKeyFileOthersMayRead) {
    const ExecutableCopy copy;
    const std::string secretKey = copy / "team.secret";
    ASSERT_EQ(
        runTool(copy, {"keygen", "--secret-key", secretKey, "--public-key", copy / "team.public"})
            .exitStatus,
        0);
    // 0640 adds only reading by the group, which is already enough for a refusal.
    ASSERT_EQ(::chmod(secretKey.c_str(), 0640), 0);

    const auto run = runTool(copy, {"sign", "--secret-key", secretKey, "--identifier", identifier,
                                    "--team", team, copy.path()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.errors.find("chmod 600"), std::string::npos) << run.errors;
    // The refusal must come before anything is written beside the executable.
    EXPECT_FALSE(std::filesystem::exists(copy.signature()));
}

TEST(CodeSignatureToolTest, UsageErrorsExitWithTwo) {
    const ExecutableCopy copy;
    // In order: no command, an unknown command, a missing team, a team in the wrong form, two
    // executables instead of one, and the same file for both keys.
    const std::vector<std::vector<std::string>> usages{
        {},
        {"stamp"},
        {"sign", "--secret-key", "key", "--identifier", identifier, copy.path()},
        {"sign", "--secret-key", "key", "--identifier", identifier, "--team", "lower-case",
         copy.path()},
        {"verify", "--public-key", "key", "--identifier", identifier, "--team", team, "a", "b"},
        {"keygen", "--secret-key", "same", "--public-key", "same"},
    };
    for (const auto& arguments : usages) {
        const auto run = runTool(copy, arguments);
        EXPECT_EQ(run.exitStatus, 2) << run.errors;
        // The user must be pointed to the help text, whatever was wrong with the arguments.
        EXPECT_NE(run.errors.find("--help"), std::string::npos) << run.errors;
    }
}

} // namespace
} // namespace ondrik
