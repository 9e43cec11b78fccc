/*
 * Checks how SingleInstance decides between being the first window, handing over to a running one,
 * and not checking at all. The tests use real Unix sockets in temporary runtime directories, and
 * the instances share one process, so a request from one to the other needs the Qt event loop to
 * run.
 */
#include "app/SingleInstance.h"

#include "app/OffscreenApplication.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::offscreenApplication;
using testing::TemporaryDirectory;
using testing::waitUntil;

TEST(SingleInstanceTest, ASecondLaunchAsksTheFirstToShowItsWindow) {
    offscreenApplication();
    const TemporaryDirectory runtime;
    SingleInstance first(runtime.path().string());
    int shown = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&shown] { ++shown; });
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);

    SingleInstance second(runtime.path().string());
    EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
    // The request reaches the first instance through the event loop, which waitUntil() runs, so
    // the count cannot be expected right after claim().
    EXPECT_TRUE(waitUntil([&shown] { return shown == 1; }));
}

TEST(SingleInstanceTest, ASocketLeftByAnEndedProgramIsTakenOver) {
    offscreenApplication();
    const TemporaryDirectory runtime;
    const std::string path = runtime / SingleInstance::socketName;
    // A program that was killed leaves its bound socket file behind.
    const int left = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then supplies the
    // terminating null.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Closing the descriptor does not remove the file, so the path exists with nobody listening,
    // and a connection attempt is refused.
    close(left);
    ASSERT_TRUE(std::filesystem::exists(path));

    SingleInstance next(runtime.path().string());
    EXPECT_EQ(next.claim(), SingleInstance::Claim::first);
}

struct DirectoryCase {
    const char* name;
    bool exists;
    mode_t mode;
};

TEST(SingleInstanceTest, OnlyAPrivateRuntimeDirectoryIsUsed) {
    offscreenApplication();
    const DirectoryCase cases[] = {
        {"open to the group", true, 0750},
        {"open to all", true, 0755},
        {"missing", false, 0700},
    };
    for (const DirectoryCase& test : cases) {
        SCOPED_TRACE(test.name);
        const TemporaryDirectory parent;
        const std::string runtime = parent / "runtime";
        if (test.exists) {
            ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
            // The mode given to mkdir() is cut down by the umask, so chmod() sets the exact bits
            // of the case.
            ASSERT_EQ(chmod(runtime.c_str(), test.mode), 0);
        }
        EXPECT_EQ(SingleInstance::socketPath(runtime), std::nullopt);
        SingleInstance instance(runtime);
        // Without a usable directory the claim is neither first nor handed over: the caller learns
        // that nothing was checked.
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::unchecked);
    }
    EXPECT_EQ(SingleInstance::socketPath(std::nullopt), std::nullopt);
    const TemporaryDirectory runtime;
    EXPECT_EQ(SingleInstance::socketPath(runtime.path().string()),
              runtime / SingleInstance::socketName);
}

} // namespace
} // namespace ondrik
