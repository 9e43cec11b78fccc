#include "service/EndpointFile.h"

#include "platform/AccountHome.h"
#include "platform/ClientRequirement.h"
#include "platform/FileDescriptor.h"
#include "platform/FlatpakInfo.h"
#include "platform/PrivateFile.h"
#include "platform/Strings.h"
#include "protocol/ConnectorError.h"
#include "protocol/JsonObjectReader.h"
#include "protocol/JsonWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sodium.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr mode_t privateDirectoryMode = S_IRWXU;
constexpr const char* endpointTransport = "unix-stream";
// v2: the connector speaks first, with a frame that lets an admitted client speak.
constexpr const char* endpointFraming = "length-prefixed-v2";
constexpr const char* socketNamePrefix = "gpgconnector-";
constexpr const char* socketNameSuffix = ".sock";

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// lstat, so a symlink planted in place of the directory is refused rather than followed.
bool isPrivateDirectory(const std::string& path) {
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 07777) == privateDirectoryMode;
}

// Nobody else can put anything into it. Inside a Flatpak sandbox bubblewrap makes the folders
// above the application's own one itself, with mode 0755.
bool isClosedDirectory(const std::string& path) {
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Inside its sandbox Flatpak makes <runtime directory>/app a link to /run/flatpak/app, where it
// mounts the application's own folder. A link in the closed runtime directory can only be the
// user's own (or the sandbox's), so it is followed, and what it leads to must be closed too.
bool isClosedDirectoryOrLinkToOne(const std::string& path) {
    struct stat link = {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return isClosedDirectory(path);
    }
    struct stat target = {};
    return (link.st_uid == ::geteuid() || link.st_uid == 0) && ::stat(path.c_str(), &target) == 0 &&
           S_ISDIR(target.st_mode) && target.st_uid == ::geteuid() &&
           (target.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string octal(mode_t mode) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned int>(mode & 07777));
    return text.data();
}

// Says which folder was refused and whose it is, so the user can find it and mend it.
std::string folderFault(const std::string& path, const char* requiredMode) {
    using Strings::translated;
    struct stat status = {};
    if (!path.starts_with('/')) {
        return translated("%1 is not an absolute path.", {path});
    }
    if (::lstat(path.c_str(), &status) != 0) {
        return translated("%1 could not be made (%2).",
                          {path, std::generic_category().message(errno)});
    }
    const std::string owner = std::to_string(status.st_uid);
    const std::string user = std::to_string(::geteuid());
    if (S_ISLNK(status.st_mode)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(path, unreadable).string();
        return translated("%1 is a symbolic link (owner uid %2) to %3, which must be a folder of "
                          "uid %4 with %5.",
                          {path, owner, target, user, translated(requiredMode)});
    }
    return translated("%1 belongs to uid %2 with mode %3; it must be a folder of uid %4 with %5.",
                      {path, owner, octal(status.st_mode), user, translated(requiredMode)});
}

// The connector makes and checks its folders; a client only checks them, and needs of the
// folders above its application's own one only that nobody else can write them.
enum class Creation { create, never };

constexpr const char* closedMode = "no write access for group or others";

Failure refusedFolder(const std::string& path, const char* requiredMode = "mode 0700") {
    // Never sent on the wire: the program that refused the folder tells it, in its user's words.
    const ConnectorError unavailable = ConnectorError::appGroupUnavailable();
    Error error = unavailable.toError();
    error.message = unavailable.description() + " " + folderFault(path, requiredMode);
    return fail(std::move(error));
}

Failure missingFolder(const std::string& path) {
    return fail(Error{"POSIX", ENOENT, path + " does not exist."});
}

bool isMissing(const std::string& path) {
    struct stat status = {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// An existing entry is accepted only when it already passes the same test as a new one.
Result<void> requirePrivateDirectory(const std::string& path, Creation creation) {
    if (creation == Creation::create) {
        ::mkdir(path.c_str(), privateDirectoryMode);
    } else if (isMissing(path)) {
        return missingFolder(path);
    }
    if (!isPrivateDirectory(path)) {
        return refusedFolder(path);
    }
    return {};
}

// A folder above the application's own one: the connector's own are private like it; a client
// needs only that nobody else can write them.
Result<void> requireParentDirectory(const std::string& path, Creation creation) {
    if (creation == Creation::create) {
        return requirePrivateDirectory(path, creation);
    }
    if (isMissing(path)) {
        return missingFolder(path);
    }
    if (!isClosedDirectoryOrLinkToOne(path)) {
        return refusedFolder(path, closedMode);
    }
    return {};
}

// Without a runtime directory the base lives in the home; its parent (~/.cache) is made as the
// XDG rules make it, when it is missing.
Result<std::string> baseDirectory(const std::optional<std::string>& runtimeDirectory,
                                  const std::string& fallbackBase, Creation creation) {
    if (runtimeDirectory) {
        // The runtime directory is the session's: never made here, and missing is refused.
        const bool accepted = creation == Creation::create ? isPrivateDirectory(*runtimeDirectory)
                                                           : isClosedDirectory(*runtimeDirectory);
        if (!runtimeDirectory->starts_with('/') || !accepted) {
            return refusedFolder(*runtimeDirectory,
                                 creation == Creation::create ? "mode 0700" : closedMode);
        }
        return *runtimeDirectory;
    }
    if (creation == Creation::create) {
        const std::string parent = std::filesystem::path(fallbackBase).parent_path();
        ::mkdir(parent.c_str(), privateDirectoryMode);
    }
    if (auto base = requireParentDirectory(fallbackBase, creation); !base) {
        return fail(base.error());
    }
    return fallbackBase;
}

Result<EndpointContainer> containerFolder(const std::string& applicationID,
                                          const std::optional<std::string>& runtimeDirectory,
                                          const std::string& fallbackBase, Creation creation) {
    if (!isPlainName(applicationID)) {
        return ConnectorError::appGroupUnavailable();
    }
    const auto base = baseDirectory(runtimeDirectory, fallbackBase, creation);
    if (!base) {
        return fail(base.error());
    }
    const std::string applications = *base + "/" + applicationFoldersName;
    const std::string container = applications + "/" + applicationID;
    if (auto checked = requireParentDirectory(applications, creation); !checked) {
        return fail(checked.error());
    }
    if (auto checked = requirePrivateDirectory(container, creation); !checked) {
        return fail(checked.error());
    }
    return EndpointContainer{container, !runtimeDirectory};
}

template <std::size_t ByteCount> std::string randomHex() {
    std::array<std::uint8_t, ByteCount> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, 2 * ByteCount + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), 2 * ByteCount);
}

std::string endpointPath(const std::string& container) {
    return container + "/" + endpointFileName;
}

std::optional<std::size_t> readUpTo(int descriptor, std::span<std::uint8_t> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        const ssize_t count = ::read(descriptor, buffer.data() + total, buffer.size() - total);
        if (count == 0) {
            break;
        }
        if (count > 0) {
            total += static_cast<std::size_t>(count);
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return total;
}

bool sameFile(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// O_NONBLOCK and the fstat guard against a FIFO swapped in after the lstat, which would
// otherwise block the open or the read.
bool holdsExactly(const std::string& path, std::span<const std::uint8_t> published) {
    if (published.empty() || published.size() > maximumEndpointFileSize) {
        return false;
    }
    struct stat named = {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        static_cast<std::size_t>(named.st_size) != published.size()) {
        return false;
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened = {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !sameFile(named, opened)) {
        return false;
    }
    SecureBytes content;
    content.resize(published.size() + 1);
    const auto count = readUpTo(file.get(), std::span(content.data(), content.size()));
    return count && *count == published.size() &&
           std::equal(published.begin(), published.end(), content.data());
}

} // namespace

std::string endpointApplicationID(const BundleInfo& bundle) {
    for (const char* key :
         {ClientRequirement::flatpakApplicationIDKey, ClientRequirement::identifierKey}) {
        const std::optional<std::string> configured = bundle.string(key);
        if (configured && configured->find("$(") == std::string::npos &&
            FlatpakInfo::isValidApplicationID(*configured)) {
            return *configured;
        }
    }
    return builtInApplicationID;
}

// Where gpg-agent looks too: a connector started without the variable then meets the one started
// with it, and the lock in the shared folder keeps them to one.
std::optional<std::string> runtimeDirectoryOfThisProcess() {
    if (const char* variable = std::getenv("XDG_RUNTIME_DIR");
        variable != nullptr && *variable != '\0') {
        return std::string(variable);
    }
    std::string sessionFolder = "/run/user/" + std::to_string(::geteuid());
    if (isPrivateDirectory(sessionFolder)) {
        return sessionFolder;
    }
    return std::nullopt;
}

// Where gpg-agent also goes without a runtime directory: into the user's own home, where no
// other user can make the folder first, as anyone can under the shared /tmp.
std::string defaultFallbackBase() {
    return AccountHome::fromPasswordDatabase().value_or("") + "/.cache/ondrik-gpg-connector";
}

std::string containerPath(const std::string& applicationID,
                          const std::optional<std::string>& runtimeDirectory,
                          const std::string& fallbackBase) {
    return runtimeDirectory.value_or(fallbackBase) + "/" + applicationFoldersName + "/" +
           applicationID;
}

Result<EndpointContainer> resolveContainer(const std::string& applicationID,
                                           const std::optional<std::string>& runtimeDirectory,
                                           const std::string& fallbackBase) {
    return containerFolder(applicationID, runtimeDirectory, fallbackBase, Creation::create);
}

Result<EndpointContainer> findContainer(const std::string& applicationID,
                                        const std::optional<std::string>& runtimeDirectory,
                                        const std::string& fallbackBase) {
    return containerFolder(applicationID, runtimeDirectory, fallbackBase, Creation::never);
}

Result<SecureBytes> publishEndpoint(const std::string& container,
                                    std::span<const std::uint8_t> serialisedEndpoint) {
    if (serialisedEndpoint.empty() || serialisedEndpoint.size() > maximumEndpointFileSize) {
        return ConnectorError::invalidResponse();
    }
    if (!PrivateFile::writeAtomically(endpointPath(container), serialisedEndpoint)) {
        return ConnectorError::appGroupUnavailable();
    }
    return SecureBytes(serialisedEndpoint);
}

Failure refusedEndpoint(const char* english, std::initializer_list<std::string_view> arguments) {
    return fail(Error{endpointErrorDomain, 1, Strings::translated(english, arguments)});
}

Result<ActivationSocketFile> checkActivationSocket(const std::string& container) {
    const std::string path = container + "/" + activationSocketName;
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0) {
        const int failure = errno;
        return fail(
            Error{"POSIX", failure, path + ": " + std::generic_category().message(failure)});
    }
    if (S_ISLNK(status.st_mode)) {
        return refusedEndpoint(
            "The GPG Connector's socket %1 is a symbolic link, so it was not used.", {path});
    }
    if (!S_ISSOCK(status.st_mode)) {
        return refusedEndpoint("The GPG Connector's socket %1 is not a socket, so it was not used.",
                               {path});
    }
    if (status.st_uid != ::geteuid()) {
        return refusedEndpoint("The GPG Connector's socket %1 belongs to uid %2, not to uid %3, "
                               "so it was not used.",
                               {path, std::to_string(status.st_uid), std::to_string(::geteuid())});
    }
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
        return refusedEndpoint("The GPG Connector's socket %1 has mode %2; it must be private to "
                               "its owner, with mode 0600, so it was not used.",
                               {path, octal(status.st_mode)});
    }
    return ActivationSocketFile{path, status.st_dev, status.st_ino};
}

Result<SecureBytes> readEndpoint(const std::string& container) {
    const std::string path = endpointPath(container);
    // O_NONBLOCK keeps a FIFO swapped in from blocking the open; the fstat then refuses it.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        const int failure = errno;
        if (failure == ENOENT) {
            return fail(Error{"POSIX", ENOENT, "The endpoint file " + path + " does not exist."});
        }
        if (failure == ELOOP) {
            return refusedEndpoint("The endpoint file %1 is a symbolic link.", {path});
        }
        return refusedEndpoint("The endpoint file %1 could not be opened (%2).",
                               {path, std::generic_category().message(failure)});
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return refusedEndpoint("The endpoint file %1 is not a regular file.", {path});
    }
    if (status.st_uid != ::geteuid()) {
        return refusedEndpoint("The endpoint file %1 belongs to uid %2, not to uid %3.",
                               {path, std::to_string(status.st_uid), std::to_string(::geteuid())});
    }
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR)) {
        return refusedEndpoint(
            "The endpoint file %1 has mode %2; it must be private to its owner, with "
            "mode 0600.",
            {path, octal(status.st_mode)});
    }
    SecureBytes content;
    content.resize(maximumEndpointFileSize + 1);
    const auto count = readUpTo(file.get(), std::span(content.data(), content.size()));
    if (!count) {
        return refusedEndpoint("The endpoint file %1 could not be read.", {path});
    }
    if (*count > maximumEndpointFileSize) {
        return refusedEndpoint("The endpoint file %1 is too large.", {path});
    }
    content.resize(*count);
    return content;
}

void withdrawEndpoint(const std::string& container, std::span<const std::uint8_t> published) {
    const std::string path = endpointPath(container);
    if (holdsExactly(path, published)) {
        ::unlink(path.c_str());
    }
}

std::string serialisedEndpoint(const std::string& socketPath) {
    SecureBytes json;
    JsonWriter writer(json);
    writer.beginObject();
    writer.key("transport");
    writer.string(endpointTransport);
    writer.key("path");
    writer.string(socketPath);
    writer.key("framing");
    writer.string(endpointFraming);
    writer.endObject();
    return std::string(json.view());
}

Result<std::string> socketPathOfEndpoint(std::string_view serialised,
                                         const std::string& container) {
    const auto object = parseJsonObject(serialised, "GPGConnector.endpoint");
    if (!object) {
        return ConnectorError::invalidResponse();
    }
    JsonObjectReader reader(*object, "GPGConnector.endpoint");
    const std::string transport = reader.requiredString("transport");
    const std::string path = reader.requiredString("path");
    const std::string framing = reader.requiredString("framing");
    const std::string prefix = container + "/" + socketNamePrefix;
    const bool insideContainer = (path.starts_with(prefix) && path.ends_with(socketNameSuffix) &&
                                  isPlainName(path.substr(container.size() + 1))) ||
                                 path == container + "/" + activationSocketName;
    if (reader.failed() || transport != endpointTransport || framing != endpointFraming ||
        !insideContainer) {
        return ConnectorError::invalidResponse();
    }
    return path;
}

std::string newSocketPath(const std::string& container) {
    return container + "/" + socketNamePrefix + randomHex<16>() + socketNameSuffix;
}

void removeStaleSockets(const std::string& container) {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(container, failure)) {
        const std::string name = entry.path().filename().string();
        struct stat status = {};
        if (name.starts_with(socketNamePrefix) && name.ends_with(socketNameSuffix) &&
            ::lstat(entry.path().c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
            status.st_uid == ::geteuid()) {
            ::unlink(entry.path().c_str());
        }
    }
}

} // namespace ondrik
