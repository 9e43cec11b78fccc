/*
 * Watches a running connector from outside, through its files in /proc: which files it maps and
 * how much memory stays resident. Both tests need root, start the connector on a fresh GnuPG home
 * and require it to have published before they read anything by its pid. One reduces the maps to a
 * set of file names and rejects some prefixes. The other takes a settled idle size, has a large
 * payload encrypted and polls until the resident size is back near idle.
 */
#include "RunningConnector.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace ondrik::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string procFile(pid_t process, const char* name) {
    // A file that cannot be opened reads as empty text, not as an error, so the callers then see
    // no names or a size of 0.
    std::ifstream file("/proc/" + std::to_string(process) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> mappedFileNames(pid_t process) {
    std::set<std::string> names;
    std::istringstream maps(procFile(process, "maps"));
    for (std::string line; std::getline(maps, line);) {
        // Anonymous memory and entries such as [heap] have no slash and are skipped. The columns
        // before a path hold none either, so a line ending in "/usr/lib/libexample.so.1" gives
        // "libexample.so.1", once for all its segments.
        const auto path = line.find('/');
        if (path != std::string::npos) {
            names.insert(std::filesystem::path(line.substr(path)).filename().string());
        }
    }
    return names;
}

std::size_t residentBytes(pid_t process) {
    const std::string status = procFile(process, "status");
    const auto field = status.find("VmRSS:");
    // The kernel writes the figure in units of 1024 bytes: strtoull skips the blanks after the six
    // characters of the name and stops at the unit, so "VmRSS:  2048 kB" gives 2097152.
    return field == std::string::npos
               ? 0
               : std::size_t{1024} * std::strtoull(status.c_str() + field + 6, nullptr, 10);
}

// The lowest resident size, once it has not fallen for two seconds: what the connector keeps
// for good. The limits are safety nets for a loaded machine, not the figures under test.
std::size_t settledResidentBytes(pid_t process) {
    std::size_t lowest = residentBytes(process);
    auto lastFall = Clock::now();
    const auto deadline = lastFall + std::chrono::seconds(60);
    while (Clock::now() - lastFall < std::chrono::seconds(2) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const std::size_t now = residentBytes(process); now < lowest) {
            lowest = now;
            lastFall = Clock::now();
        }
    }
    return lowest;
}

TEST(ConnectorFootprintTest, TheHeadlessConnectorMapsNeitherTheWindowNorTheUpdateCheck) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    GnuPGTestHome home;
    RunningConnector connector(home);
    ASSERT_TRUE(connector.published());
    // Asked before the maps are read, so that whatever answering a request loads is already
    // mapped.
    expectAnswersStatus(connector);

    const std::set<std::string> mapped = mappedFileNames(connector.pid());
    for (const std::string& name : mapped) {
        for (const char* windowOrUpdate :
             {"libQt6", "libcurl", "libssl", "libcrypto.", "ondrik-gpg-connector-desktop"}) {
            EXPECT_FALSE(name.starts_with(windowOrUpdate)) << name;
        }
    }
    expectStopsCleanly(connector);
}

// So that every later gpg start is not paid at the size of the largest request ever served.
TEST(ConnectorFootprintTest, ResidentMemoryGoesBackToIdleAfterA64MiBEncryption) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory aside and shadows all of it";
#endif
    GnuPGTestHome home;
    const std::string fingerprint = home.generateKey("Memory <memory@example.org>");
    RunningConnector connector(home);
    ASSERT_TRUE(connector.published());
    const TemporaryDirectory files;
    const auto encrypt = [&](const std::string& name, std::size_t size) {
        // The stream is a temporary, closed at the end of this statement, so the whole payload is
        // in the file before the command reads it.
        std::ofstream(files / name, std::ios::binary) << std::string(size, 'x');
        const auto encrypted =
            connector.runCommandLine({"encrypt", "--binary", "-r", fingerprint, "-o",
                                      files / (name + ".gpg"), files / name});
        EXPECT_EQ(encrypted.exitStatus, 0) << encrypted.output;
    };
    // The same path once with a small payload, so that what stays for good (a connection's
    // thread, GnuPG's answers kept) is part of idle.
    encrypt("small", std::size_t{1} << 20);
    const std::size_t idle = settledResidentBytes(connector.pid());

    encrypt("large", std::size_t{64} << 20);
    const std::size_t peak = connector.peakMemory();
    const std::size_t bound = idle + (std::size_t{5} << 20);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Memory may be given back some time after the client has its answer, so the size is polled,
    // not read once.
    while (residentBytes(connector.pid()) > bound && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(residentBytes(connector.pid()), bound)
        << "idle " << (idle >> 10) << " KiB, peak " << (peak >> 10) << " KiB";
    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
