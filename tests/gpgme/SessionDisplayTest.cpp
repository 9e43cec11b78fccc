#include "gpgme/SessionDisplay.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace ondrik {
namespace {

TEST(SessionDisplayTest, TakesOnlyThePlainDisplayVariablesOfTheManager) {
    const auto variables = SessionDisplay::variablesOfManagerEnvironment(
        "HOME=/home/tester\n"
        "DISPLAY=:0\n"
        "XAUTHORITY=/run/user/1000/gdm/Xauthority\n"
        "WAYLAND_DISPLAY=$'wayland-0\\nX=1'\n"
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
        "LANG=de_DE.UTF-8");
    EXPECT_EQ(variables, (std::map<std::string, std::string>{
                             {"DISPLAY", ":0"}, {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"}}));
    EXPECT_TRUE(SessionDisplay::variablesOfManagerEnvironment("").empty());
    EXPECT_TRUE(SessionDisplay::variablesOfManagerEnvironment("DISPLAY=\nDISPLAY").empty());
}

} // namespace
} // namespace ondrik
