#include "lifecycle/GPGTemporaryHome.h"

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr mode_t ownerOnlyDirectory = 0700;
constexpr mode_t ownerOnlyFile = 0600;

Error homeError(GPGTemporaryHomeError code, std::string message) {
    return Error{GPGTemporaryHome::errorDomain, static_cast<std::int64_t>(code),
                 std::move(message)};
}

Error posixError(int code) {
    return Error{GPGTemporaryHome::posixDomain, code, std::generic_category().message(code)};
}

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Unlinks the draft of a file unless it was renamed into place.
class DraftFile {
public:
    explicit DraftFile(std::string path) : path_(std::move(path)) {}
    ~DraftFile() {
        if (!committed_) {
            ::unlink(path_.c_str());
        }
    }
    DraftFile(const DraftFile&) = delete;
    DraftFile& operator=(const DraftFile&) = delete;

    const std::string& path() const { return path_; }
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

Result<void> writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(posixError(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// A failed close can be the first report of a failed write, so it counts.
Result<void> closeChecked(FileDescriptor& descriptor) {
    if (::close(descriptor.release()) != 0) {
        return fail(posixError(errno));
    }
    return {};
}

} // namespace

GPGTemporaryHome::Scope& GPGTemporaryHome::Scope::operator=(Scope&& other) noexcept {
    if (this != &other) {
        GPGTemporaryHome::remove(home_);
        home_ = std::move(other.home_);
        other.home_.clear();
    }
    return *this;
}

Result<GPGTemporaryHome::Scope> GPGTemporaryHome::create() {
    std::string path = pathTemplate;
    if (::mkdtemp(path.data()) == nullptr) {
        const int code = errno;
        return fail(homeError(GPGTemporaryHomeError::creationFailed,
                              "The temporary GnuPG home could not be created (errno " +
                                  std::to_string(code) + ": " +
                                  std::generic_category().message(code) + ")."));
    }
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
    struct stat attributes {};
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
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

Result<void> GPGTemporaryHome::writePrivateFile(const std::string& home, std::string_view name,
                                                std::span<const std::uint8_t> bytes) {
    if (!isPlainFileName(name)) {
        return fail(posixError(EINVAL));
    }
    const std::string target = home + "/" + std::string(name);
    std::string draftPath = home + "/." + std::string(name) + ".draft";
    FileDescriptor descriptor(::open(
        draftPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, ownerOnlyFile));
    if (!descriptor.valid()) {
        return fail(posixError(errno));
    }
    DraftFile draft(std::move(draftPath));
    // The umask may only have taken bits away, never added any, so this only restores 0600.
    if (::fchmod(descriptor.get(), ownerOnlyFile) != 0) {
        return fail(posixError(errno));
    }
    if (auto written = writeAll(descriptor.get(), bytes); !written) {
        return written;
    }
    if (auto closed = closeChecked(descriptor); !closed) {
        return closed;
    }
    if (::rename(draft.path().c_str(), target.c_str()) != 0) {
        return fail(posixError(errno));
    }
    draft.commit();
    return {};
}

} // namespace ondrik
