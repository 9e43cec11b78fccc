/*
 * Turns stat results into identities that can be compared in place of file contents. Paths go
 * through lstat and open descriptors through fstat, and both share one conversion, so their
 * results compare field by field.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>
#include <time.h>

namespace ondrik {

namespace {

// File systems stamp times from a coarse clock; a second covers every step in use.
constexpr std::chrono::nanoseconds clockStep = std::chrono::seconds(1);

std::chrono::nanoseconds sinceEpoch(const timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

std::chrono::nanoseconds now() {
    timespec time = {};
    // File times count from the epoch too; a monotonic clock could not be compared with them.
    clock_gettime(CLOCK_REALTIME, &time);
    return sinceEpoch(time);
}

FileIdentity identityOf(const struct stat& status) {
    return FileIdentity{status.st_dev,
                        status.st_ino,
                        status.st_mode,
                        status.st_uid,
                        status.st_size,
                        sinceEpoch(status.st_mtim),
                        sinceEpoch(status.st_ctim)};
}

} // namespace

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

std::optional<FileIdentity> FileIdentity::ofOpened(int descriptor) {
    struct stat status = {};
    if (fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

FileSetIdentity FileSetIdentity::of(const std::vector<std::string>& paths) {
    FileSetIdentity identity;
    // Read before the loop, so a file changed while it runs counts as too recent.
    identity.takenAt = now();
    identity.files.reserve(paths.size());
    for (const auto& path : paths) {
        // A missing path still fills its slot, keeping positions aligned for sameFilesAs.
        identity.files.push_back(FileIdentity::of(path));
    }
    return identity;
}

bool FileSetIdentity::isSettled() const {
    for (const auto& file : files) {
        // With takenAt at 100 s, a time of 99.5 s is unsettled and exactly 99 s passes; future
        // times are unsettled, missing files are skipped.
        if (file && (file->modified > takenAt - clockStep || file->changed > takenAt - clockStep)) {
            return false;
        }
    }
    return true;
}

} // namespace ondrik
