#pragma once

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ondrik {

enum class GPGTemporaryHomeError : std::int64_t {
    creationFailed = 0,
    pathTooLong = 1,
    insecurePermissions = 2,
};

// Throw-away GnuPG homes that live for one operation, so untrusted key
// material is examined far from the user's keyring.
class GPGTemporaryHome {
public:
    GPGTemporaryHome() = delete;

    static constexpr const char* errorDomain = "GPGTemporaryHome";
    static constexpr const char* posixDomain = "POSIX";
    static constexpr const char* pathTemplate = "/tmp/odgpg.XXXXXX";
    // gpg puts its socket names inside the home, and those must fit a sockaddr_un.
    static constexpr std::size_t maximumPathLength = 64;

    // Held locked while the home is in use, so a connector that finds the home unlocked knows
    // that the one that made it died.
    static constexpr const char* lockFileName = "connector.lock";

    // Owns one home and removes it on every path out of its scope.
    class Scope {
    public:
        explicit Scope(std::string home) : home_(std::move(home)) {}
        // Removed before the lock is let go.
        ~Scope() { GPGTemporaryHome::remove(home_); }

        Scope(Scope&& other) noexcept
            : home_(std::move(other.home_)), lock_(std::move(other.lock_)) {
            other.home_.clear();
        }
        Scope& operator=(Scope&& other) noexcept;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        const std::string& path() const { return home_; }

    private:
        friend class GPGTemporaryHome;
        std::string home_;
        FileDescriptor lock_;
    };

    static Result<Scope> create();

    // Recursive and quiet: a home already gone is fine, and symbolic links
    // inside are removed, never followed.
    static void remove(const std::string& home);

    // Writes home/name with mode 0600 from its first byte, whatever the umask,
    // and renames it into place so no reader sees a partial file.
    static Result<void> writePrivateFile(const std::string& home, std::string_view name,
                                         std::span<const std::uint8_t> bytes);

    // Homes of this user that no living connector holds: what still runs in them is ended and
    // they are removed. Homes without the lock file, or not this user's, stay.
    static void removeAbandoned();

    // What create demands of the directory mkdtemp made; leaves removal to the caller.
    static Result<void> checkCreatedHome(const std::string& home);
};

} // namespace ondrik
