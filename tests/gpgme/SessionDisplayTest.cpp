/*
 * Tests three functions about the variables of a graphical session: one picks them out of a
 * NAME=value listing, one judges a single value by its variable's name, and sessionType reads the
 * process's own environment. The first two get their input as arguments; only the last needs
 * variables set around the call.
 */
#include "gpgme/SessionDisplay.h"

#include "support/ScopedVariable.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace ondrik {
namespace {

TEST(SessionDisplayTest, TakesOnlyThePlainDisplayVariablesOfTheManager) {
    // The value in $'...' quoting is left out rather than unquoted, and names outside the display
    // set, such as HOME, are dropped. The backslash is doubled, so the text holds a backslash and
    // an n, not a line break.
    const auto variables = SessionDisplay::variablesOfManagerEnvironment(
        "HOME=/home/tester\n"
        "DISPLAY=:0\n"
        "XAUTHORITY=/run/user/1000/gdm/Xauthority\n"
        "WAYLAND_DISPLAY=$'wayland-0\\nX=1'\n"
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
        "XDG_SESSION_TYPE=wayland\n"
        "QT_QPA_PLATFORM=wayland;xcb\n"
        "LANG=de_DE.UTF-8");
    EXPECT_EQ(variables,
              (std::map<std::string, std::string>{{"DISPLAY", ":0"},
                                                  {"QT_QPA_PLATFORM", "wayland;xcb"},
                                                  {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
                                                  {"XDG_SESSION_TYPE", "wayland"}}));
    EXPECT_TRUE(SessionDisplay::variablesOfManagerEnvironment("").empty());
    // An empty value and a line without an equals sign both count as no variable.
    EXPECT_TRUE(SessionDisplay::variablesOfManagerEnvironment("DISPLAY=\nDISPLAY").empty());
}

// pinentry chooses its window system by these two, so only a session's own shapes pass.
TEST(SessionDisplayTest, SessionTypeAndQtPlatformPassOnlyInTheirOwnShapes) {
    const struct {
        const char* name;
        const char* value;
        bool accepted;
    } cases[] = {
        {"XDG_SESSION_TYPE", "wayland", true},
        {"XDG_SESSION_TYPE", "x11", true},
        {"XDG_SESSION_TYPE", "tty", true},
        {"XDG_SESSION_TYPE", "Wayland", false},
        {"XDG_SESSION_TYPE", "wayland x11", false},
        {"XDG_SESSION_TYPE", "", false},
        {"QT_QPA_PLATFORM", "wayland", true},
        {"QT_QPA_PLATFORM", "wayland;xcb", true},
        {"QT_QPA_PLATFORM", "xcb:fontengine=freetype", true},
        {"QT_QPA_PLATFORM", "wayland -plugin evil", false},
        {"QT_QPA_PLATFORM", "wayland\txcb", false},
        {"QT_QPA_PLATFORM", "", false},
        {"DISPLAY", ":0\n", false},
        {"WAYLAND_DISPLAY", "wayland-1", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + "=" + test.value);
        EXPECT_EQ(SessionDisplay::isAcceptableValue(test.name, test.value), test.accepted);
    }
}

// A declared wayland or x11 wins even over a contrary WAYLAND_DISPLAY. tty names no display, so it
// is treated as undeclared and WAYLAND_DISPLAY decides; with neither variable the answer is x11.
TEST(SessionDisplayTest, TheSessionTypeIsTheDeclaredOneElseTheDisplays) {
    const struct {
        std::optional<std::string> declared;
        std::optional<std::string> wayland;
        const char* type;
    } cases[] = {
        {"wayland", std::nullopt, "wayland"}, {"x11", "wayland-0", "x11"},
        {"tty", "wayland-0", "wayland"},      {std::nullopt, "wayland-0", "wayland"},
        {std::nullopt, std::nullopt, "x11"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.declared.value_or("-") + " " + test.wayland.value_or("-"));
        // Both stay in force until the end of the round; a nullopt row must not see the variable
        // of the session that runs the tests.
        const testing::ScopedVariable declared("XDG_SESSION_TYPE", test.declared);
        const testing::ScopedVariable wayland("WAYLAND_DISPLAY", test.wayland);
        EXPECT_EQ(SessionDisplay::sessionType(), test.type);
    }
}

} // namespace
} // namespace ondrik
