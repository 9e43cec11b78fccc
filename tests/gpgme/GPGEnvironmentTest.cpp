/*
 * Sets variables in the test process and checks which of them
 * GPGEnvironment::controlledEnvironment passes on. The result is a fixed set of names plus session
 * variables whose values pass a check, in sorted order. HOME comes from a lookup that tests can
 * replace, and it is absent when no acceptable directory is found.
 */
#include "gpgme/GPGEnvironment.h"

#include "TemporaryAccountHome.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ondrik {
namespace {

// Every test finds the account home in a throw-away directory.
class GPGEnvironmentTest : public testing::TemporaryAccountHome {};

TEST_F(GPGEnvironmentTest, TheControlledEnvironmentCarriesOnlyItsOwnNamesAndCleanSessionValues) {
    setenv("DISPLAY", ":7", 1);
    // The trailing line feed alone gets this value dropped. QT_QPA_PLATFORM below is dropped for
    // the plugin path after its platform name, and SECRET_TOKEN because its name is not on the
    // list.
    setenv("WAYLAND_DISPLAY", "wayland-0\n", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("QT_QPA_PLATFORM", "wayland -platformpluginpath /tmp", 1);
    setenv("SECRET_TOKEN", "x", 1);
    const auto environment = GPGEnvironment::controlledEnvironment();
    for (const char* name :
         {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "SECRET_TOKEN"}) {
        unsetenv(name);
    }
    std::vector<std::string> names;
    for (const auto& entry : environment) {
        names.push_back(entry.first);
    }
    std::vector<std::string> expected{"DISPLAY",         "HOME", "LANG", "LC_ALL", "PATH", "TMPDIR",
                                      "XDG_SESSION_TYPE"};
    // These depend on the session in which the tests run, so they are expected only where they are
    // set.
    for (const char* session : {"XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (std::getenv(session) != nullptr) {
            expected.emplace_back(session);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(environment.at("PATH"),
              "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin");
    EXPECT_EQ(environment.at("DISPLAY"), ":7");
    EXPECT_EQ(environment.at("XDG_SESSION_TYPE"), "wayland");
}

TEST_F(GPGEnvironmentTest, AHomeThatOthersCanWriteIsLeftOut) {
    ASSERT_EQ(chmod(home_.path().c_str(), 0777), 0);
    EXPECT_FALSE(GPGEnvironment::controlledEnvironment().contains("HOME"));
    // The lookup now finds no home at all, which must leave HOME out in the same way and not set
    // it to an empty string.
    GPGEnvironment::replaceAccountHomeLookup([] { return std::optional<std::string>(); });
    EXPECT_FALSE(GPGEnvironment::controlledEnvironment().contains("HOME"));
}

} // namespace
} // namespace ondrik
