/*
 * Puts a complete file in place in one step, by filling a draft and renaming it over the target.
 * writeAtomically runs the sequence: Draft holds the temporary name, fill writes, syncs and closes
 * the data, and renameat2 publishes it. Closing before the rename matters, because errors reported
 * that late still stop the old file from being replaced. On an early return Draft's destructor
 * removes the temporary file.
 */
#include "platform/PrivateFile.h"

#include "platform/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik::PrivateFile {

namespace {

Failure posixFailure(int code) {
    return fail(Error{errorDomain, code, std::generic_category().message(code)});
}

std::string draftPathFor(const std::string& path) {
    std::array<std::uint8_t, 8> random{};
    randombytes_buf(random.data(), random.size());
    std::array<char, 2 * random.size() + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    // The draft stays in the target's directory because a rename cannot cross file systems.
    // /a/b.conf becomes /a/.b.conf.<16 hex digits>.draft, and a path without a slash gets a draft
    // in the working directory.
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + hex.data() + ".draft";
}

// Unlinks a draft unless it was renamed into place.
class Draft {
public:
    explicit Draft(std::string path) : path_(std::move(path)) {}
    ~Draft() {
        if (!placed_) {
            ::unlink(path_.c_str());
        }
    }
    // A copy would have its own placed_ flag and could unlink the draft while the other still
    // needs it.
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

    const std::string& path() const { return path_; }
    void markPlaced() { placed_ = true; }

private:
    std::string path_;
    bool placed_ = false;
};

Result<void> writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return posixFailure(errno);
        }
        // write may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with
        // the remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// fchmod sets the final mode whatever the umask. A failed close can be the
// first report of a failed write, so it counts.
Result<void> fill(FileDescriptor descriptor, std::span<const std::uint8_t> bytes, mode_t mode) {
    if (auto written = writeAll(descriptor.get(), bytes); !written) {
        return written;
    }
    // The chain stops at the first call that fails, so errno belongs to that call. The mode is set
    // before fsync.
    if (::fchmod(descriptor.get(), mode) != 0 || ::fsync(descriptor.get()) != 0 ||
        ::close(descriptor.release()) != 0) {
        return posixFailure(errno);
    }
    return {};
}

} // namespace

Result<void> writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                             mode_t mode, Existing existing) {
    Draft draft(draftPathFor(path));
    FileDescriptor descriptor(
        ::open(draft.path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!descriptor.valid()) {
        return posixFailure(errno);
    }
    // The mode given to open is narrowed by the umask; this sets it exactly.
    if (::fchmod(descriptor.get(), 0600) != 0) {
        return posixFailure(errno);
    }
    if (auto filled = fill(std::move(descriptor), bytes, mode); !filled) {
        return filled;
    }
    // With RENAME_NOREPLACE the kernel tests for an existing target as part of the rename and
    // fails with EEXIST, so no other process can create the file between a check and the move.
    const unsigned int flags = existing == Existing::refuse ? RENAME_NOREPLACE : 0U;
    if (::renameat2(AT_FDCWD, draft.path().c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
        return posixFailure(errno);
    }
    // Only after the rename has succeeded: set earlier, a failed rename would leave the draft
    // behind.
    draft.markPlaced();
    return {};
}

} // namespace ondrik::PrivateFile
