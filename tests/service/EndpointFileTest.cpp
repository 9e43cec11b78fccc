/*
 * Tests how a connector picks and guards the folder in which it publishes its endpoint, and how a
 * client finds it again. The connector side goes through resolveContainer, publishEndpoint and
 * withdrawEndpoint, the client side through findContainer and socketPathOfEndpoint. Each
 * filesystem case builds its folders under a fresh TemporaryDirectory, so cases share no state on
 * disk. Modes are set explicitly and read back, because acceptance turns on who else can enter or
 * write a folder. The bytes returned by publishEndpoint matter later: withdrawEndpoint needs them
 * to recognise its own file.
 */
#include "service/EndpointFile.h"

#include "platform/CodeSignature.h"
#include "protocol/ConnectorError.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <tuple>

namespace ondrik {
namespace {

using testing::TemporaryDirectory;

constexpr const char* applicationID = "org.example.Main";

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask keeps
// the setuid, setgid and sticky bits as well as the permissions, so a comparison with 0700 also
// fails when one of those is set.
mode_t modeOf(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// mkdir filters its mode through the umask, so chmod sets it again exactly: under umask 022 a
// requested 0777 would otherwise come out as 0755 and the case would test the wrong folder.
// Returning the path lets calls nest inside other path expressions.
std::string directoryWithMode(const std::string& path, mode_t mode) {
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// fails when the file is missing.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// can be read back at once.
void writeFile(const std::string& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// Only a view: the text must outlive the span. A temporary string in the same call expression is
// fine, as it lives until that full expression ends.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const Error appGroupUnavailable = ConnectorError::appGroupUnavailable().toError();

// The protocol's error, followed by what is wrong with which folder.
void expectUnavailable(const Error& error) {
    EXPECT_EQ(error.domain, appGroupUnavailable.domain);
    EXPECT_EQ(error.code, appGroupUnavailable.code);
    EXPECT_TRUE(error.message.starts_with(appGroupUnavailable.message)) << error.message;
}

// Each case builds its runtime directory and states whether it may be used. The relative and
// missing cases make nothing on disk, and a missing directory is refused, not created.
TEST(EndpointFileTest, OnlyAPrivateRealRuntimeDirectoryIsAccepted) {
    const struct {
        const char* name;
        std::function<std::string(const TemporaryDirectory&)> runtimeDirectory;
        bool accepted;
    } cases[] = {
        {"0700", [](const auto& root) { return directoryWithMode(root / "run", 0700); }, true},
        {"0755", [](const auto& root) { return directoryWithMode(root / "run", 0755); }, false},
        {"symlink to a 0700 directory",
         [](const auto& root) {
             // The target is 0700 and would pass on its own, so the link is the only ground for
             // refusal.
             std::filesystem::create_directory_symlink(directoryWithMode(root / "real", 0700),
                                                       root / "run");
             return root / "run";
         },
         false},
        {"relative", [](const auto&) { return std::string("run"); }, false},
        {"missing", [](const auto& root) { return root / "run"; }, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const TemporaryDirectory root;
        const std::string runtimeDirectory = test.runtimeDirectory(root);
        const auto container = resolveContainer(applicationID, runtimeDirectory, root / "fb");
        // An assertion, so that the branches below read the value or the error only when the
        // result holds the one expected.
        ASSERT_EQ(container.has_value(), test.accepted);
        if (container) {
            EXPECT_EQ(container->path, runtimeDirectory + "/app/" + applicationID);
            EXPECT_FALSE(container->usedFallback);
            // Neither folder existed before the call, so these modes are the ones resolveContainer
            // gave them.
            EXPECT_EQ(modeOf(runtimeDirectory + "/app"), 0700U);
            EXPECT_EQ(modeOf(container->path), 0700U);
        } else {
            expectUnavailable(container.error());
        }
        // Holds for refused cases too: an unusable runtime directory is an error and does not lead
        // to the fallback.
        EXPECT_FALSE(std::filesystem::exists(root / "fb"));
    }
}

// Flatpak makes app/ and app/<ID> itself; whatever made them, they must be as private as ours.
TEST(EndpointFileTest, TheApplicationFoldersMustBePrivateWhoeverMadeThem) {
    // Modes of app/ and app/<ID>, then the verdict. Each refused row opens just one of the two
    // folders, so both have to be checked.
    for (const auto& [applications, application, accepted] :
         {std::tuple{0700, 0700, true}, std::tuple{0755, 0700, false},
          std::tuple{0700, 0750, false}}) {
        // std::to_string prints decimal, so a failure trace shows 0700 as 448, 0755 as 493 and
        // 0750 as 488.
        SCOPED_TRACE(std::to_string(applications) + " " + std::to_string(application));
        const TemporaryDirectory root;
        const std::string runtime = directoryWithMode(root / "run", 0700);
        directoryWithMode(runtime + "/app", static_cast<mode_t>(applications));
        directoryWithMode(runtime + "/app/" + applicationID, static_cast<mode_t>(application));
        const auto container = resolveContainer(applicationID, runtime, root / "fb");
        ASSERT_EQ(container.has_value(), accepted);
        if (!container) {
            expectUnavailable(container.error());
        }
    }
}

// A client makes nothing: a missing folder is ENOENT, so it can say the connector is not there,
// and the folders above the application's own need only be closed to others, as bubblewrap
// makes them inside a Flatpak sandbox.
TEST(EndpointFileTest, AClientFindsTheFolderWithoutMakingIt) {
    const struct {
        const char* name;
        mode_t runtime;
        mode_t applications;
        bool containerMade;
        // Empty means the folder is found, ENOENT that the error must carry that code, and 0 that
        // the error is the protocol's own. The 0 is only a marker: an optional holding 0 still
        // counts as set, so that case expects a refusal.
        std::optional<int> refusal;
    } cases[] = {
        {"as the connector made it", 0700, 0700, true, std::nullopt},
        {"as bubblewrap made the folders above", 0755, 0755, true, std::nullopt},
        {"no connector yet", 0700, 0700, false, ENOENT},
        {"a folder above others may write", 0700, 0777, true, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const TemporaryDirectory root;
        const std::string runtime = directoryWithMode(root / "run", test.runtime);
        directoryWithMode(runtime + "/app", test.applications);
        if (test.containerMade) {
            directoryWithMode(runtime + "/app/" + applicationID, 0700);
        }
        const auto found = findContainer(applicationID, runtime, root / "fb");
        ASSERT_EQ(found.has_value(), !test.refusal);
        if (!test.refusal) {
            // The lookup has to give the same path that containerPath works out from the same
            // arguments.
            EXPECT_EQ(found->path, containerPath(applicationID, runtime, root / "fb"));
        } else if (*test.refusal == ENOENT) {
            EXPECT_EQ(found.error().code, ENOENT);
        } else {
            expectUnavailable(found.error());
        }
        // Compares the disk with what the case set up, so a lookup that created the folder would
        // fail the "no connector yet" case.
        EXPECT_EQ(std::filesystem::exists(runtime + "/app/" + applicationID), test.containerMade);
    }
}

// Inside its sandbox Flatpak makes app/ a link to /run/flatpak/app, where it mounts the
// application's folder; a client follows it to a closed folder only, the connector never.
TEST(EndpointFileTest, AClientFollowsFlatpaksLinkToAClosedFolderOnly) {
    // The trace shows these modes in decimal: 493 for 0755 and 511 for 0777.
    for (const auto& [targetMode, accepted] : {std::pair{0755, true}, std::pair{0777, false}}) {
        SCOPED_TRACE(std::to_string(targetMode));
        const TemporaryDirectory root;
        const std::string runtime = directoryWithMode(root / "run", 0700);
        const std::string target =
            directoryWithMode(root / "flatpak-app", static_cast<mode_t>(targetMode));
        directoryWithMode(target + "/" + applicationID, 0700);
        std::filesystem::create_directory_symlink(target, runtime + "/app");

        const auto found = findContainer(applicationID, runtime, root / "fb");
        ASSERT_EQ(found.has_value(), accepted);
        if (accepted) {
            // The path keeps the link in it and is not resolved to the target.
            EXPECT_EQ(found->path, runtime + "/app/" + applicationID);
        } else {
            expectUnavailable(found.error());
            // The message has to name the link's owner and its target, since the path alone would
            // not show which folder is too open.
            EXPECT_NE(found.error().message.find("is a symbolic link (owner uid " +
                                                 std::to_string(::geteuid()) + ") to " + target),
                      std::string::npos)
                << found.error().message;
        }
        // Checked for both modes: the connector refuses the link even where a client accepts it.
        EXPECT_FALSE(resolveContainer(applicationID, runtime, root / "fb"));
    }
}

// The identifier becomes a path component below app/, so one with a special meaning would move the
// container: ".." would lead back to the runtime directory itself, and "group/app" would nest a
// folder deeper. The runtime directory is a good 0700 one, which leaves the identifier as the
// reason for the refusal.
TEST(EndpointFileTest, TheIdentifierMustBeAPlainName) {
    for (const std::string identifier : {"", ".", "..", "group/app", "/group"}) {
        SCOPED_TRACE(identifier);
        const TemporaryDirectory root;
        const auto container =
            resolveContainer(identifier, directoryWithMode(root / "run", 0700), root / "fb");
        ASSERT_FALSE(container);
        expectUnavailable(container.error());
    }
}

// Passing no runtime directory selects the fallback base, which does not exist yet. Below it the
// layout is the same, app/ and then the identifier.
TEST(EndpointFileTest, WithoutARuntimeDirectoryTheFallbackIsCreatedPrivate) {
    const TemporaryDirectory root;
    const auto container = resolveContainer(applicationID, std::nullopt, root / "fb");
    ASSERT_TRUE(container) << container.error().message;
    EXPECT_TRUE(container->usedFallback);
    // The slash operator binds tighter than plus, so root / "fb" becomes a string first and the
    // rest is appended to it.
    EXPECT_EQ(container->path, root / "fb" + "/app/" + applicationID);
    EXPECT_EQ(modeOf(root / "fb"), 0700U);
    EXPECT_EQ(modeOf(container->path), 0700U);
}

// The link points to a 0700 folder and is refused all the same, so the base itself has to be a
// real directory. The detail is searched for inside the message because the protocol's general
// text comes before it.
TEST(EndpointFileTest, AnOccupiedOrUnsafeFallbackIsRefusedNamingItsPathAndOwner) {
    const TemporaryDirectory root;
    const std::string open = directoryWithMode(root / "open", 0777);
    std::filesystem::create_directory_symlink(directoryWithMode(root / "real", 0700),
                                              root / "link");
    const struct {
        std::string base;
        std::string detail;
    } cases[] = {
        {open, open + " belongs to uid " + std::to_string(::geteuid()) + " with mode 0777"},
        {root / "link", root / "link" + " is a symbolic link"},
    };
    for (const auto& testCase : cases) {
        const auto container = resolveContainer(applicationID, std::nullopt, testCase.base);
        ASSERT_FALSE(container) << testCase.base;
        expectUnavailable(container.error());
        EXPECT_NE(container.error().message.find(testCase.detail), std::string::npos)
            << container.error().message;
    }
}

// Anyone may make a folder under the shared /tmp first; nobody else can in the user's home.
TEST(EndpointFileTest, TheFallbackLiesInTheAccountsHome) {
    // The expected home comes from the account database for the effective user, not from the HOME
    // variable.
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(defaultFallbackBase(), std::string(account->pw_dir) + "/.cache/ondrik-gpg-connector");
}

// Clears the umask for a scope and puts the old one back on destruction, also when an ASSERT
// leaves the test early. The umask belongs to the whole process, so a lost restore would change
// the modes of files made by later tests. Copying is deleted because each copy would restore it
// again.
class ZeroUmask {
public:
    ZeroUmask() : previous_(::umask(0)) {}
    ~ZeroUmask() { ::umask(previous_); }
    ZeroUmask(const ZeroUmask&) = delete;
    ZeroUmask& operator=(const ZeroUmask&) = delete;

private:
    mode_t previous_;
};

// With the umask at 0 nothing strips permission bits, so a file created with a requested mode of
// 0666 would really be 0666. The 0600 found here must therefore come from the publishing code.
TEST(EndpointFileTest, TheEndpointFileIsPrivateAndExactEvenWithAnOpenUmask) {
    const TemporaryDirectory container;
    // Declared after the temporary directory, so that folder is made under the normal umask and
    // the mask is restored before the folder is removed.
    const ZeroUmask openUmask;
    const std::string endpoint = serialisedEndpoint("/run/user/1000/x.sock");
    const auto published = publishEndpoint(container.path(), bytesOf(endpoint));
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(published->view(), endpoint);
    const std::string path = container / endpointFileName;
    EXPECT_EQ(modeOf(path), 0600U);
    EXPECT_EQ(contentsOf(path), endpoint);
    // Counts every entry except "." and "..", hidden names included, so a leftover temporary file
    // would give 2.
    const auto entries = std::distance(std::filesystem::directory_iterator(container.path()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

// A reader that already has the file open must keep seeing the complete old bytes. That works when
// the name is moved to a new file, while writing into the existing one would change what the
// reader sees.
TEST(EndpointFileTest, PublishingAgainReplacesTheFileInsteadOfRewritingIt) {
    const TemporaryDirectory container;
    ASSERT_TRUE(publishEndpoint(container.path(), bytesOf("first")));
    // Opened between the two publications but read only after the second, so it stays tied to the
    // first file.
    std::ifstream earlier(container / endpointFileName, std::ios::binary);
    ASSERT_TRUE(publishEndpoint(container.path(), bytesOf("second")));
    EXPECT_EQ(contentsOf(container / endpointFileName), "second");
    const std::string earlierContents{std::istreambuf_iterator<char>(earlier),
                                      std::istreambuf_iterator<char>()};
    EXPECT_EQ(earlierContents, "first");
}

TEST(EndpointFileTest, AnEmptyOrOversizedEndpointIsRefused) {
    const TemporaryDirectory container;
    // One byte over the limit, the smallest size that must be refused.
    const std::string oversized(maximumEndpointFileSize + 1, 'x');
    for (const std::string_view endpoint : {std::string_view(), std::string_view(oversized)}) {
        const auto published = publishEndpoint(container.path(), bytesOf(endpoint));
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error(), ConnectorError::invalidResponse().toError());
    }
    // A refusal must come before anything appears under the endpoint's name.
    EXPECT_FALSE(std::filesystem::exists(container / endpointFileName));
}

// Withdrawal is given the published bytes and may delete the file only while it still is that
// publication. Otherwise a connector that shuts down late would remove the endpoint of the one
// that replaced it.
TEST(EndpointFileTest, WithdrawingRemovesOnlyOurOwnFile) {
    const struct {
        const char* name;
        // Returns void because ASSERT_TRUE needs that in the lambdas. A failed assertion there
        // leaves only the lambda, not the test.
        std::function<void(const TemporaryDirectory&)> afterPublishing;
        bool removed;
    } cases[] = {
        {"still ours", [](const auto&) {}, true},
        {"replaced by bytes of the same length",
         [](const auto& container) {
             // Both "ours" and "ouch" are four bytes long, so comparing sizes is not enough to
             // tell them apart.
             ASSERT_TRUE(publishEndpoint(container.path(), bytesOf("ouch")));
         },
         false},
        {"replaced by another connector",
         [](const auto& container) {
             ASSERT_TRUE(publishEndpoint(container.path(), bytesOf("theirs")));
         },
         false},
        {"replaced by a symlink to the same bytes",
         [](const auto& container) {
             // Reading through the link would give matching bytes, so withdrawal must notice that
             // the entry itself is a link.
             writeFile(container / "target", "ours");
             std::filesystem::remove(container / endpointFileName);
             std::filesystem::create_symlink(container / "target", container / endpointFileName);
         },
         false},
        {"already gone",
         [](const auto& container) { std::filesystem::remove(container / endpointFileName); },
         false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const TemporaryDirectory container;
        const auto published = publishEndpoint(container.path(), bytesOf("ours"));
        ASSERT_TRUE(published);
        test.afterPublishing(container);
        // exists follows links and reports a dangling one as absent, so is_symlink is asked as
        // well to see the entry itself.
        const bool present = std::filesystem::is_symlink(container / endpointFileName) ||
                             std::filesystem::exists(container / endpointFileName);
        withdrawEndpoint(container.path(), published->span());
        const bool remains = std::filesystem::is_symlink(container / endpointFileName) ||
                             std::filesystem::exists(container / endpointFileName);
        // Something remains if it was there before and was not ours to remove. With the file
        // already gone, present is false and nothing may appear, whatever the removed flag says.
        EXPECT_EQ(remains, present && !test.removed);
        // Only the symlink case has a target, and withdrawal must not have deleted or changed it
        // through the link.
        if (std::filesystem::exists(container / "target")) {
            EXPECT_EQ(contentsOf(container / "target"), "ours");
        }
    }
}

// Compared as text, which fixes the order of the keys and the spacing as well as the values. The
// quotes in the socket name must come out escaped, or the JSON would end the path early.
TEST(EndpointFileTest, TheEndpointNamesTheSocketAndItsFraming) {
    EXPECT_EQ(serialisedEndpoint("/run/user/1000/group/s \"1\".sock"),
              R"({"transport":"unix-stream","path":"/run/user/1000/group/s \"1\".sock",)"
              R"("framing":"length-prefixed-v2"})");
}

// A client connects to whatever path it reads, so the path has to lie directly in the container
// and carry a known socket name. Both the generated name and the activation socket pass, and the
// same names under /tmp do not.
TEST(EndpointFileTest, ASerialisedEndpointReadsBackOnlyInsideItsContainer) {
    const std::string container = "/run/user/1000/group";
    const std::string path = newSocketPath(container);
    for (const std::string& served : {path, container + "/" + activationSocketName}) {
        const auto read = socketPathOfEndpoint(serialisedEndpoint(served), container);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, served);
    }

    const Error invalid = ConnectorError::invalidResponse().toError();
    for (const std::string& serialised :
         {std::string("{}"), std::string("not json"),
          serialisedEndpoint("/tmp/gpgconnector-1.sock"),
          serialisedEndpoint(container + "/gpgconnector-1.sock/../../x.sock"),
          serialisedEndpoint(container + "/other.sock"),
          serialisedEndpoint("/tmp/" + std::string(activationSocketName)),
          R"({"transport":"tcp","path":")" + path + R"(","framing":"length-prefixed-v1"})",
          R"({"transport":"unix-stream","path":")" + path + R"(","framing":"lines"})"}) {
        const auto refused = socketPathOfEndpoint(serialised, container);
        ASSERT_FALSE(refused) << serialised;
        EXPECT_EQ(refused.error(), invalid) << serialised;
    }
}

TEST(EndpointFileTest, TheBundleNamesTheApplicationOnlyWithAValidFlatpakID) {
    const std::string identifierKey = ClientRequirement::identifierKey;
    const std::string flatpakKey = ClientRequirement::flatpakApplicationIDKey;
    // The first four rows fall back to the built-in identifier: no value, a number where a string
    // is needed, an unexpanded placeholder, and a name without a dot. In the last row both keys
    // are valid and the Flatpak one wins.
    const struct {
        std::map<std::string, BundleValue> values;
        std::string expected;
    } cases[] = {
        {{}, builtInApplicationID},
        {{{identifierKey, BundleValue(std::int64_t{7})}}, builtInApplicationID},
        {{{identifierKey, BundleValue(std::string("$(ID).ondrik"))}}, builtInApplicationID},
        {{{identifierKey, BundleValue(std::string("ondrik"))}}, builtInApplicationID},
        {{{identifierKey, BundleValue(std::string("com.example.Main"))}}, "com.example.Main"},
        {{{identifierKey, BundleValue(std::string("com.example.Main"))},
          {flatpakKey, BundleValue(std::string("com.example.Main_Beta"))}},
         "com.example.Main_Beta"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(endpointApplicationID(BundleInfo(testCase.values)), testCase.expected);
    }
}

TEST(EndpointFileTest, EachSocketPathIsFreshAndLowerCaseHex) {
    const std::string first = newSocketPath("/run/user/1000/group");
    // regex_match has to cover the whole string, so extra text at either end fails. The 32 hex
    // digits stand for 16 bytes.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("/run/user/1000/group/gpgconnector-[0-9a-f]{32}\\.sock")))
        << first;
    EXPECT_NE(first, newSocketPath("/run/user/1000/group"));
}

} // namespace
} // namespace ondrik
