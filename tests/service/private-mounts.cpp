// Runs a program in a mount namespace of its own, so a test can change what one connector sees
// (its account home, its gpg, its /tmp) while the machine and every other test see nothing of
// it. Needs root.
//
//   private-mounts [--bind SOURCE TARGET]... [--tmp DIRECTORY [--keep PATH]... [--read-only-tmp]]
//                  [--refuse-openat2] -- PROGRAM [ARGUMENT]...
//       --tmp puts DIRECTORY in place of /tmp; each kept PATH under /tmp stays where it was,
//       writable even when the new /tmp is not. --refuse-openat2 answers openat2 with ENOSYS,
//       as the seccomp filter of systemd's RestrictSUIDSGID=yes does: it cannot see openat2's
//       flags.
//   private-mounts --enter PID --bind SOURCE TARGET
//       makes the bind inside the mount namespace of a running process.
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int exitUsage = 2;
constexpr int exitFailed = 125;
constexpr const char* systemTmp = "/tmp/";

struct Settings {
    std::vector<std::pair<std::string, std::string>> binds;
    std::string tmp;
    std::vector<std::string> kept;
    bool readOnlyTmp = false;
    bool refuseOpenat2 = false;
    std::string enterProcess;
    char** program = nullptr;
};

[[noreturn]] void failWith(const std::string& what) {
    std::fprintf(stderr, "private-mounts: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(exitFailed);
}

[[noreturn]] void usage() {
    std::fputs("Usage: private-mounts [--bind SOURCE TARGET]... [--tmp DIRECTORY [--keep PATH]... "
               "[--read-only-tmp]] [--refuse-openat2] "
               "-- PROGRAM [ARGUMENT]...\n"
               "       private-mounts --enter PID --bind SOURCE TARGET\n",
               stderr);
    std::exit(exitUsage);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        const int left = argc - index - 1;
        if (option == "--bind" && left >= 2) {
            settings.binds.emplace_back(argv[index + 1], argv[index + 2]);
            index += 2;
        } else if (option == "--tmp" && left >= 1) {
            settings.tmp = argv[++index];
        } else if (option == "--keep" && left >= 1) {
            settings.kept.emplace_back(argv[++index]);
        } else if (option == "--read-only-tmp") {
            settings.readOnlyTmp = true;
        } else if (option == "--refuse-openat2") {
            settings.refuseOpenat2 = true;
        } else if (option == "--enter" && left >= 1) {
            settings.enterProcess = argv[++index];
        } else if (option == "--" && left >= 1) {
            settings.program = argv + index + 1;
            return settings;
        } else {
            usage();
        }
    }
    if (settings.enterProcess.empty()) {
        usage();
    }
    return settings;
}

void bind(const std::string& source, const std::string& target, unsigned long flags = 0) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | flags, nullptr) != 0) {
        failWith("bind " + source + " on " + target);
    }
}

void makeDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        failWith("mkdir " + path);
    }
}

bool isWithin(const std::string& path, const std::string& directory) {
    return path.starts_with(directory + "/");
}

// Each kept path is bound into the new /tmp at the place it has in the old one, before the old
// one is covered; a path inside another kept one comes along with it.
void replaceTmp(const Settings& settings) {
    std::vector<std::string> bound;
    for (const std::string& path : settings.kept) {
        const bool covered = std::any_of(bound.begin(), bound.end(), [&](const std::string& kept) {
            return path == kept || isWithin(path, kept);
        });
        if (!path.starts_with(systemTmp) || covered) {
            continue;
        }
        const std::string place = settings.tmp + "/" + path.substr(std::strlen(systemTmp));
        makeDirectories(place);
        bind(path, place, MS_REC);
        bound.push_back(path);
    }
    bind(settings.tmp, "/tmp", MS_REC);
    if (settings.readOnlyTmp &&
        ::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        failWith("remount /tmp read-only");
    }
}

void refuseOpenat2() {
    std::array<sock_filter, 6> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    }};
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        failWith("refuse openat2");
    }
}

void enterNamespaceOf(const std::string& process) {
    const ondrik::FileDescriptor space(
        ::open(("/proc/" + process + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    if (!space.valid() || ::setns(space.get(), CLONE_NEWNS) != 0) {
        failWith("enter the mount namespace of " + process);
    }
}

// A chroot into a plain folder has no mount at /, so / cannot be made private there.
[[noreturn]] void failToMakePrivate() {
    if (errno == EINVAL) {
        failWith("make / private (it is not a mount point: in a chroot, bind the new root onto "
                 "itself first, as scripts/test-releases.sh does)");
    }
    failWith("make a private mount namespace");
}

} // namespace

// A copy of each source's mount, taken where the caller sees the source: the namespace it enters
// may not see it at all.
std::vector<ondrik::FileDescriptor> cloneSources(const Settings& settings) {
    std::vector<ondrik::FileDescriptor> clones;
    for (const auto& bound : settings.binds) {
        clones.emplace_back(static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, bound.first.c_str(),
                                                       OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)));
        if (!clones.back().valid()) {
            failWith("copy the mount of " + bound.first);
        }
    }
    return clones;
}

void attach(const ondrik::FileDescriptor& clone, const std::string& target) {
    if (::syscall(SYS_move_mount, clone.get(), "", AT_FDCWD, target.c_str(),
                  MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        failWith("attach on " + target);
    }
}

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    if (!settings.enterProcess.empty()) {
        const std::vector<ondrik::FileDescriptor> clones = cloneSources(settings);
        enterNamespaceOf(settings.enterProcess);
        for (std::size_t index = 0; index < clones.size(); ++index) {
            attach(clones[index], settings.binds[index].second);
        }
        return 0;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        failWith("make a private mount namespace");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failToMakePrivate();
    }
    for (const auto& [source, target] : settings.binds) {
        bind(source, target);
    }
    if (!settings.tmp.empty()) {
        replaceTmp(settings);
    }
    if (settings.refuseOpenat2) {
        refuseOpenat2();
    }
    ::execv(settings.program[0], settings.program);
    failWith(std::string("run ") + settings.program[0]);
}
