#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ondrik {

// What tells a file from another one put in its place, and from its own earlier contents,
// without reading it: a replaced file has another inode, a rewritten one a later change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    off_t size = 0;
    std::chrono::nanoseconds modified{0};
    std::chrono::nanoseconds changed{0};

    bool operator==(const FileIdentity&) const = default;

    // The entry itself, a symbolic link not followed; nullopt when there is none.
    static std::optional<FileIdentity> of(const std::string& path);
    // The file an open descriptor names, whatever its path names now.
    static std::optional<FileIdentity> ofOpened(int descriptor);
};

// The identities of a fixed list of paths, a missing file included as missing, taken at one
// moment. Taken before reading the files, an unchanged set proves the reading is still current,
// unless a file changed within the file system's clock step of the moment it was taken.
struct FileSetIdentity {
    std::vector<std::optional<FileIdentity>> files;
    std::chrono::nanoseconds takenAt{0};

    static FileSetIdentity of(const std::vector<std::string>& paths);

    bool sameFilesAs(const FileSetIdentity& other) const { return files == other.files; }
    // False while a file's times are too close to the moment of taking to tell a later change
    // in the same clock step from none.
    bool isSettled() const;
};

} // namespace ondrik
