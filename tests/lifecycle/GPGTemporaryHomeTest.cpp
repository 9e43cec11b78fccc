/*
 * Exercises how temporary GnuPG homes are created, filled, checked and removed, working on the
 * real file system under /tmp. Small helpers read back permissions, contents and entry names, so
 * the tests judge what is on disk and not only what a call returned. One test forks a child that
 * makes a home and dies without cleaning up, then checks that the sweep takes that home and spares
 * one this process still holds. A home made by create() goes with its scope, while a directory
 * made by hand has to be removed by the test.
 */
#include "lifecycle/GPGTemporaryHome.h"

#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ondrik {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// The span borrows the characters of text and must not outlive them; its length comes from the
// view, so zero bytes inside are kept.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

mode_t permissionsOf(const std::string& path) {
    // If lstat fails the zeroed struct yields 0, which matches none of the expected modes. A link
    // is reported as itself, and the mask keeps the setuid, setgid and sticky bits, so a stray one
    // fails the comparison too.
    struct stat attributes = {};
    EXPECT_EQ(::lstat(path.c_str(), &attributes), 0) << path;
    return attributes.st_mode & 07777;
}

std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::ranges::sort(names);
    return names;
}

std::int64_t codeOf(GPGTemporaryHomeError error) {
    return static_cast<std::int64_t>(error);
}

// The umask of the whole process, restored even when an assertion ends the test early.
class UmaskOverride {
public:
    // umask sets the new mask and returns the old one in the same call.
    explicit UmaskOverride(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskOverride() { ::umask(previous_); }
    UmaskOverride(const UmaskOverride&) = delete;
    UmaskOverride& operator=(const UmaskOverride&) = delete;

private:
    mode_t previous_;
};

TEST(GPGTemporaryHomeTest, CreatesAPrivateDirectoryFromTheTemplateAndRemovesItWithItsScope) {
    // Lives outside the inner scope, because the path is still needed once the home object is
    // gone.
    std::string path;
    {
        auto home = GPGTemporaryHome::create();
        ASSERT_TRUE(home.has_value()) << home.error().message;
        path = home->path();
        // The template's placeholder is replaced character for character, so the length stays the
        // same.
        EXPECT_EQ(path.size(), std::string_view(GPGTemporaryHome::pathTemplate).size());
        EXPECT_TRUE(path.starts_with("/tmp/odgpg."));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
        EXPECT_EQ(permissionsOf(path), 0700U);
    }
    // Without following links, even a dangling link left at the path would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(GPGTemporaryHomeTest, RemovesAFilledHomeWithoutFollowingLinksAndToleratesAMissingOne) {
    const TemporaryDirectory outside;
    const std::string kept = outside / "kept";
    std::ofstream(kept) << "outside";
    auto home = GPGTemporaryHome::create();
    ASSERT_TRUE(home.has_value());
    const std::string path = home->path();
    fs::create_directories(path + "/private-keys-v1.d/nested");
    std::ofstream(path + "/pubring.kbx") << "keys";
    // A link out of the home: a removal that followed it would delete the file kept in the other
    // directory.
    fs::create_directory_symlink(outside.path(), path + "/escape");

    GPGTemporaryHome::remove(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(contentOf(kept), "outside");
    // The path is already gone here, and it is again when home leaves its scope.
    GPGTemporaryHome::remove(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(GPGTemporaryHomeTest, WritesAPrivateFileWhateverTheUmaskAndLeavesNoDraft) {
    auto home = GPGTemporaryHome::create();
    ASSERT_TRUE(home.has_value());
    const std::string target = home->path() + "/input.key";
    {
        // With a mask of 0 nothing is filtered out, so the 0600 checked below must come from the
        // writer itself.
        const UmaskOverride openMask(0);
        ASSERT_TRUE(GPGTemporaryHome::writePrivateFile(home->path(), "input.key", bytesOf("old")));
        // The length is given because the text holds a zero byte: 3 + 1 + 4 + 1 = 9 bytes, where
        // the plain constructor would stop after 3.
        const std::string binary("key\0data\n", 9);
        const auto replaced =
            GPGTemporaryHome::writePrivateFile(home->path(), "input.key", bytesOf(binary));
        ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
        EXPECT_EQ(contentOf(target), binary);
    }
    EXPECT_EQ(permissionsOf(target), 0600U);
    // A draft left by either of the two writes would show up as a further entry.
    EXPECT_EQ(entriesOf(home->path()),
              (std::vector<std::string>{GPGTemporaryHome::lockFileName, "input.key"}));
}

TEST(GPGTemporaryHomeTest, RefusesNamesThatLeaveTheHomeOrNameNoFile) {
    auto home = GPGTemporaryHome::create();
    ASSERT_TRUE(home.has_value());
    for (const std::string_view name : {"../input.key", "sub/input.key", "/tmp/x", ".", "..", ""}) {
        const auto written = GPGTemporaryHome::writePrivateFile(home->path(), name, bytesOf("x"));
        ASSERT_FALSE(written.has_value()) << name;
        // The message is copied from the result, so this compares only domain and code.
        EXPECT_EQ(written.error(), (Error{"POSIX", EINVAL, written.error().message})) << name;
    }
    EXPECT_EQ(entriesOf(home->path()), std::vector<std::string>{GPGTemporaryHome::lockFileName});
    // The name is acceptable here but the directory is not there, so the code is ENOENT and not
    // EINVAL.
    const auto missing = GPGTemporaryHome::writePrivateFile(home->path() + "/gone", "f", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(GPGTemporaryHomeTest, ChecksLengthExistenceAndPermissionsOfANewHome) {
    const TemporaryDirectory scratch;
    // The name alone adds 64 characters. The directory exists with mode 0700, so its length is the
    // only ground for refusal.
    const std::string longPath = scratch / std::string(64, 'l');
    const std::string shared = scratch / "shared";
    ASSERT_EQ(::mkdir(longPath.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The umask filters the mode given to mkdir, so 0755 is set by chmod to be exact.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);

    EXPECT_TRUE(GPGTemporaryHome::checkCreatedHome(scratch.path().string()));
    struct Case {
        std::string path;
        const char* domain;
        std::int64_t code;
    };
    const std::vector<Case> cases{
        {longPath, "GPGTemporaryHome", codeOf(GPGTemporaryHomeError::pathTooLong)},
        {shared, "GPGTemporaryHome", codeOf(GPGTemporaryHomeError::insecurePermissions)},
        {scratch / "missing", "POSIX", ENOENT},
    };
    for (const Case& rejected : cases) {
        const auto checked = GPGTemporaryHome::checkCreatedHome(rejected.path);
        ASSERT_FALSE(checked.has_value()) << rejected.path;
        EXPECT_EQ(checked.error().domain, rejected.domain) << rejected.path;
        EXPECT_EQ(checked.error().code, rejected.code) << rejected.path;
        EXPECT_FALSE(checked.error().message.empty());
    }
}

// A home as a connector killed while using it leaves it: its lock let go by the kernel.
std::string abandonedHome() {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::pipe(ends.data()), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child ends through _exit, which runs no destructors, so the home stays on disk while
        // the kernel closes the child's descriptors.
        auto home = GPGTemporaryHome::create();
        const std::string path = home ? home->path() : std::string();
        [[maybe_unused]] const ssize_t written = ::write(ends[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string path(GPGTemporaryHome::maximumPathLength, '\0');
    // The parent has closed its own write end by now; otherwise this read would block forever if
    // the child sent nothing.
    const ssize_t length = ::read(ends[0], path.data(), path.size());
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A failed read returns -1, which would turn into a huge size; it becomes 0, and the empty
    // path then fails the caller's directory check.
    path.resize(static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    return path;
}

TEST(GPGTemporaryHomeTest, OnlyAbandonedHomesAreRemovedWithWhatRunsInThem) {
    const auto living = GPGTemporaryHome::create();
    ASSERT_TRUE(living.has_value());
    const std::string abandoned = abandonedHome();
    ASSERT_TRUE(fs::is_directory(abandoned)) << abandoned;
    // Keeps a file of the abandoned home open and does not end by itself, so its exit shows that
    // the sweep stopped it.
    testing::ChildProcess leftOver(
        {"/usr/bin/tail", "-f", abandoned + "/" + GPGTemporaryHome::lockFileName}, {});
    std::string unmarked = GPGTemporaryHome::pathTemplate;
    // Made directly and so without a lock file; the sweep must leave such a directory alone.
    // mkdtemp writes the final name into the string.
    ASSERT_NE(::mkdtemp(unmarked.data()), nullptr);

    GPGTemporaryHome::removeAbandoned();

    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(leftOver.exitsWithin(std::chrono::seconds(60)));
    EXPECT_TRUE(fs::is_directory(living->path()));
    EXPECT_TRUE(fs::is_directory(unmarked));
    GPGTemporaryHome::remove(unmarked);
}

} // namespace
} // namespace ondrik
