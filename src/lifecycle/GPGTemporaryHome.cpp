/*
 * Creates a private directory under /tmp for one GnuPG operation, writes files into it and deletes
 * it again. create hands out a Scope that owns the directory; its destructor and its move
 * assignment both end in remove, so moving a Scope moves the duty to delete. An empty path means
 * that nothing is owned, which is why a moved-from Scope is cleared.
 */
#include "lifecycle/GPGTemporaryHome.h"

#include "platform/PrivateFile.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr mode_t ownerOnlyDirectory = 0700;

Error homeError(GPGTemporaryHomeError code, std::string message) {
    return Error{GPGTemporaryHome::errorDomain, static_cast<std::int64_t>(code),
                 std::move(message)};
}

Error posixError(int code) {
    return Error{GPGTemporaryHome::posixDomain, code, std::generic_category().message(code)};
}

// Keeps writePrivateFile inside the home: "a/b", ".." and an empty name are refused, so the joined
// path names a direct entry.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

} // namespace

GPGTemporaryHome::Scope& GPGTemporaryHome::Scope::operator=(Scope&& other) noexcept {
    if (this != &other) {
        // The home held so far goes first, since overwriting home_ would lose its path.
        GPGTemporaryHome::remove(home_);
        home_ = std::move(other.home_);
        other.home_.clear();
    }
    return *this;
}

Result<GPGTemporaryHome::Scope> GPGTemporaryHome::create() {
    // mkdtemp overwrites the X characters in place, so it needs a writable copy.
    std::string path = pathTemplate;
    if (::mkdtemp(path.data()) == nullptr) {
        const int code = errno;
        return fail(homeError(GPGTemporaryHomeError::creationFailed,
                              "The temporary GnuPG home could not be created (errno " +
                                  std::to_string(code) + ": " +
                                  std::generic_category().message(code) + ")."));
    }
    // Ownership starts before the check, so a home that fails it is deleted on return.
    Scope home(path);
    if (auto checked = checkCreatedHome(path); !checked) {
        return fail(checked.error());
    }
    return home;
}

Result<void> GPGTemporaryHome::checkCreatedHome(const std::string& home) {
    if (home.size() > maximumPathLength) {
        return fail(homeError(GPGTemporaryHomeError::pathTooLong,
                              "The temporary GnuPG home path is too long."));
    }
    struct stat attributes = {};
    if (::lstat(home.c_str(), &attributes) != 0) {
        return fail(posixError(errno));
    }
    if ((attributes.st_mode & 0777) != ownerOnlyDirectory) {
        return fail(homeError(GPGTemporaryHomeError::insecurePermissions,
                              "The temporary GnuPG home is not private to its owner."));
    }
    return {};
}

void GPGTemporaryHome::remove(const std::string& home) {
    if (home.empty()) {
        return;
    }
    // The error_code overload reports file system failures without throwing, as a destructor and a
    // noexcept assignment need.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

Result<void> GPGTemporaryHome::writePrivateFile(const std::string& home, std::string_view name,
                                                std::span<const std::uint8_t> bytes) {
    if (!isPlainFileName(name)) {
        return fail(posixError(EINVAL));
    }
    return PrivateFile::writeAtomically(home + "/" + std::string(name), bytes);
}

} // namespace ondrik
