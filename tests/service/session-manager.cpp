// Stands in for systemctl, as the user's systemd manager of a Wayland-only login answers
// "systemctl --user show-environment".
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--user") != 0 ||
        std::strcmp(argv[2], "show-environment") != 0) {
        return 1;
    }
    std::fputs("HOME=/home/tester\n"
               "WAYLAND_DISPLAY=wayland-7\n"
               "XDG_SESSION_TYPE=wayland\n"
               "QT_QPA_PLATFORM=wayland\n",
               stdout);
    return 0;
}
