/*
 * Exercises an autostart entry through its whole life: where its path lies, how it is written, how
 * its state is read back and how it is removed. Most tests point the item at a temporary config
 * directory, then either register it or plant a file by hand at its entry path and ask for the
 * status. The status is read from the file, so entries written by someone else are judged by the
 * same rules as registered ones.
 */
#include "platform/LoginItem.h"

#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::TemporaryDirectory;

constexpr const char* program = "/opt/ondrik/connector";

// A file that cannot be opened yields an empty string, so a missing entry shows up as a failed
// text comparison.
std::string readFile(const std::string& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Parent directories are made first because a planted entry usually precedes any registration. The
// temporary stream closes at the end of its statement, so the text is on disk before the status is
// read.
void writeFile(const std::string& path, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream(path) << text;
}

// Looks at the path itself without following a symlink, and masks off the file type so that only
// the permission and special bits are compared.
mode_t modeOf(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The umask belongs to the whole process, so the old value is restored on scope exit, even when an
// ASSERT returns early. Copying is disabled because a second guard would restore it twice.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous_;
};

struct StatusCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    const char* entry;
    LoginItemStatus expected;
};

class LoginItemStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(LoginItemStatusTest, ReadsTheEntryAsTheSessionWould) {
    const TemporaryDirectory config;
    const XdgAutostartLoginItem item(config.path().string(), program);
    writeFile(item.entryPath(), GetParam().entry);
    EXPECT_EQ(item.status(), GetParam().expected);
}

// Only the program at the start of Exec decides the match; arguments and spaces around the equals
// sign do not matter. Within the main group the last duplicate counts: Hidden=true followed by
// Hidden=false leaves the entry enabled. Key case matters, so a lowercase hidden has no effect,
// and keys of other groups are ignored.
INSTANTIATE_TEST_SUITE_P(
    Entries, LoginItemStatusTest,
    ::testing::Values(
        StatusCase{"QuotedWithArguments", "[Desktop Entry]\nExec=\"/opt/ondrik/connector\" %U\n",
                   LoginItemStatus::enabled},
        StatusCase{"Unquoted", "[Desktop Entry]\nExec = /opt/ondrik/connector --headless\n",
                   LoginItemStatus::enabled},
        StatusCase{"Hidden", "[Desktop Entry]\nExec=/opt/ondrik/connector\nHidden=true\n",
                   LoginItemStatus::inactiveEntry},
        StatusCase{"AutostartDisabled",
                   "[Desktop Entry]\nExec=/opt/ondrik/connector\nX-GNOME-Autostart-enabled=false\n",
                   LoginItemStatus::inactiveEntry},
        StatusCase{"AnotherProgram", "[Desktop Entry]\nExec=/usr/bin/other\n",
                   LoginItemStatus::inactiveEntry},
        StatusCase{"FieldCodeAsProgram", "[Desktop Entry]\nExec=%U\n",
                   LoginItemStatus::inactiveEntry},
        StatusCase{"NoExec", "[Desktop Entry]\nType=Application\n", LoginItemStatus::inactiveEntry},
        StatusCase{"LastDuplicateWins",
                   "[Desktop Entry]\nHidden=true\nExec=/usr/bin/other\nHidden=false\n"
                   "Exec=/opt/ondrik/connector\n",
                   LoginItemStatus::enabled},
        StatusCase{"KeysAreExact", "[Desktop Entry]\nExec=/opt/ondrik/connector\nhidden=true\n",
                   LoginItemStatus::enabled},
        StatusCase{"OtherGroupsIgnored",
                   "[Desktop Entry]\nExec=/opt/ondrik/connector\n[Desktop Action x]\n"
                   "Hidden=true\nExec=/usr/bin/other\n",
                   LoginItemStatus::enabled}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LoginItemTest, RegistersAPathThatNeedsQuotingAndUnregistersIt) {
    const TemporaryDirectory config;
    // The path combines spaces, quotes, a dollar sign, a percent sign and a backslash. Two layers
    // of escaping apply: quoting turns a quote into \" and the file's string escaping then doubles
    // that backslash, giving \\". A single backslash therefore ends up as four, and the percent
    // sign is doubled so that it does not start a field code.
    const std::string awkward = R"(/opt/My Apps/say "hi" $HOME/100%\connector)";
    XdgAutostartLoginItem item(config.path().string(), awkward);

    ASSERT_TRUE(item.registerItem());
    // Reading has to undo both layers of escaping, or the entry just written would not match its
    // own program.
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    EXPECT_EQ(readFile(config / "autostart/com.brisolve.ondrik.gpgconnector.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Ondrik GPG Connector\n"
              "Comment=Keeps your system GPG keyring available to Ondrik after you sign in.\n"
              R"(Exec="/opt/My Apps/say \\"hi\\" \\$HOME/100%%\\\\connector")"
              "\n"
              "Icon=com.brisolve.ondrik.gpgconnector\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(item.unregisterItem());
}

TEST(LoginItemTest, RegisteringReplacesADisabledEntry) {
    const TemporaryDirectory config;
    XdgAutostartLoginItem item(config.path().string(), program);
    writeFile(item.entryPath(), "[Desktop Entry]\nExec=/usr/bin/other\nHidden=true\n");
    ASSERT_EQ(item.status(), LoginItemStatus::inactiveEntry);

    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST(LoginItemTest, FileIsWorldReadableAndNewDirectoriesPrivateWhateverTheUmask) {
    // The two extremes pull in opposite directions: 0 would let new directories be more open than
    // 0700, and 077 would cut the file down to 0600.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        const UmaskGuard umask(mask);
        const TemporaryDirectory temporary;
        // Neither made nor config exists yet, so registration has to create every level down to
        // autostart.
        XdgAutostartLoginItem item(temporary / "made/config", program);
        ASSERT_TRUE(item.registerItem());
        EXPECT_EQ(modeOf(item.entryPath()), 0644U) << mask;
        EXPECT_EQ(modeOf(temporary / "made"), 0700U) << mask;
        EXPECT_EQ(modeOf(temporary / "made/config/autostart"), 0700U) << mask;
    }
}

TEST(LoginItemTest, ProgramPathThatCannotBeLaunchedIsRefused) {
    const TemporaryDirectory config;
    XdgAutostartLoginItem unknown(config.path().string(), std::nullopt);
    EXPECT_EQ(unknown.status(), LoginItemStatus::programPathUnknown);
    const auto unknownResult = unknown.registerItem();
    ASSERT_FALSE(unknownResult);
    EXPECT_EQ(unknownResult.error().domain, XdgAutostartLoginItem::errorDomain);
    EXPECT_NE(unknownResult.error().message.find("path is unknown"), std::string::npos);

    // A line break in the path would end the Exec line early, so the path is refused rather than
    // escaped.
    XdgAutostartLoginItem newline(config.path().string(), "/opt/ondrik\n/connector");
    const auto newlineResult = newline.registerItem();
    ASSERT_FALSE(newlineResult);
    EXPECT_NE(newlineResult.error().message.find("control character"), std::string::npos);
    // Both refusals come before anything is created, so not even the directory is left behind.
    EXPECT_FALSE(std::filesystem::exists(config / "autostart"));
}

TEST(LoginItemTest, UnregisterRemovesASymlinkNotItsTarget) {
    const TemporaryDirectory config;
    XdgAutostartLoginItem item(config.path().string(), program);
    const std::string target = config / "elsewhere.desktop";
    writeFile(target, "[Desktop Entry]\nExec=/opt/ondrik/connector\n");
    std::filesystem::create_directories(config / "autostart");
    std::filesystem::create_symlink(target, item.entryPath());
    // The status is read through the link, so the target's content makes the entry enabled.
    ASSERT_EQ(item.status(), LoginItemStatus::enabled);

    ASSERT_TRUE(item.unregisterItem());
    // The link itself is tested, since a link left dangling would look absent to exists().
    EXPECT_FALSE(std::filesystem::is_symlink(item.entryPath()));
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(LoginItemTest, UnreadableEntryIsInactive) {
    const TemporaryDirectory config;
    const XdgAutostartLoginItem item(config.path().string(), program);
    // A directory in the entry's place cannot be read as a file, whatever rights the user running
    // the test has.
    std::filesystem::create_directories(item.entryPath());
    EXPECT_EQ(item.status(), LoginItemStatus::inactiveEntry);
}

// Gives the last fallback the expected value for whichever user runs the test, or an empty string
// when that user has no record.
std::string passwordDatabaseHome() {
    const passwd* record = ::getpwuid(::getuid());
    return record == nullptr ? std::string() : std::string(record->pw_dir);
}

TEST(LoginItemTest, EntryLiesUnderAnAbsoluteConfigHomeOrElseTheHome) {
    struct Case {
        std::optional<std::string> configHome;
        std::optional<std::string> home;
        std::string expectedDirectory;
    };
    // Relative paths are skipped, not resolved: relative/config gives way to /home/a/.config, and
    // if the home is relative too, the password database decides.
    const Case cases[] = {
        {"/config", "/home/a", "/config/autostart"},
        {"relative/config", "/home/a", "/home/a/.config/autostart"},
        {std::nullopt, "/home/a", "/home/a/.config/autostart"},
        {"", "/home/a", "/home/a/.config/autostart"},
        {"relative/config", "relative/home", passwordDatabaseHome() + "/.config/autostart"},
        {std::nullopt, std::nullopt, passwordDatabaseHome() + "/.config/autostart"},
    };
    for (const Case& testCase : cases) {
        const XdgAutostartLoginItem item(testCase.configHome, program, testCase.home);
        EXPECT_EQ(item.entryPath(),
                  testCase.expectedDirectory + "/com.brisolve.ondrik.gpgconnector.desktop")
            << testCase.configHome.value_or("(unset)") << " " << testCase.home.value_or("(unset)");
    }
}

} // namespace
} // namespace ondrik
