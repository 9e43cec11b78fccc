/*
 * Looks for lock files beside GnuPG's keyring files and reports the first whose holder may still
 * be at work. heldIn tries the names in table order, liveLockAt judges one lock file, and error
 * words the finding for the user. A missing, malformed or stale lock file gives no result, so the
 * search goes on to the next name.
 */
#include "gpgme/KeyringLock.h"

#include "gpgme/GPGMEHelper.h"
#include "protocol/ConnectorErrorCode.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <unistd.h>

namespace ondrik {

namespace {

// The files an import or key change writes; a keyboxd keeps its own lock.
constexpr std::array<const char*, 3> lockedFiles{"pubring.kbx", "pubring.gpg", "trustdb.gpg"};
constexpr std::size_t pidColumns = 10;

std::string nodeName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return name.data();
}

// A lock whose holder died is stale: gpg takes it over itself, so it does not count.
std::optional<KeyringLock> liveLockAt(const std::string& path) {
    std::ifstream file(path);
    std::string pidText;
    std::string node;
    if (!std::getline(file, pidText) || pidText.size() != pidColumns) {
        return std::nullopt;
    }
    std::getline(file, node);
    const std::string_view digits =
        std::string_view(pidText).substr(pidText.find_first_not_of(' '));
    pid_t pid = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The blanks before the pid are padding: "      4711" gives 4711. Zero and negative numbers
    // are refused because kill would take them for process groups.
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    // Signal 0 delivers nothing and just tests for the process; EPERM means it exists under
    // another user.
    const bool running = ::kill(pid, 0) == 0 || errno == EPERM;
    // A pid from another node says nothing about the processes here, so such a lock counts as
    // held.
    if (node == nodeName() && !running) {
        return std::nullopt;
    }
    return KeyringLock{path, pid};
}

} // namespace

std::optional<KeyringLock> KeyringLock::heldIn(const std::string& gnupgHome) {
    for (const char* name : lockedFiles) {
        if (auto lock = liveLockAt(gnupgHome + "/" + name + ".lock")) {
            return lock;
        }
    }
    return std::nullopt;
}

Error KeyringLock::error() const {
    return ConnectorErrorCodes::withCode(
        Error{GPGMEHelper::errorDomain, 11,
              "GnuPG's keyring is locked by process " + std::to_string(holder) + " (" + path +
                  "), so the operation was stopped instead of waiting for it."},
        ConnectorErrorCode::keyringLocked);
}

} // namespace ondrik
