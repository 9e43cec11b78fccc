/*
 * Decides whether a library or program file may be used, and returns its real path if so.
 * trustedRealPath drives the checks in order: it tidies and resolves the path, picks the root it
 * lies in, checks type, mode and owner from that root down to the file, then opens the file and
 * reads its ELF headers. The opened descriptor is tied to the earlier lstat results by device and
 * inode, so the path checks and the image check concern the same file. A failed step ends in
 * nullopt, with no reason given.
 */
#include "gpgme/PathTrust.h"

#include "platform/FileDescriptor.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <elf.h>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik::PathTrust {

namespace {

constexpr mode_t groupOrOtherWrite = 0022;
constexpr mode_t ownerWrite = 0200;

// Reads exactly buffer.size() bytes at offset; a short or failed read is a
// rejection, as the file cannot be what it claims.
bool readExactly(int descriptor, std::span<unsigned char> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t count = pread(descriptor, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + done));
        // Zero is the end of the file, reached before the buffer was full.
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Reads unsigned integers out of raw ELF bytes in the file's own byte order, independent of the
// host's. It does no bounds check: offset + width must lie within the span, and width may be at
// most 8 to fit the result.
class ElfFields {
public:
    ElfFields(std::span<const unsigned char> bytes, bool bigEndian)
        : bytes_(bytes), bigEndian_(bigEndian) {}

    std::uint64_t read(std::size_t offset, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t index = 0; index < width; ++index) {
            // Goes from the most significant byte to the least. For width 2 at offset 18,
            // little-endian data is read at 19, then 18, so the bytes 3e 00 give 0x003e;
            // big-endian data is read at 18, then 19.
            const std::size_t position = bigEndian_ ? offset + index : offset + width - 1 - index;
            value = (value << 8) | bytes_[position];
        }
        return value;
    }

private:
    std::span<const unsigned char> bytes_;
    bool bigEndian_;
};

// Walks the program header table for a PT_INTERP entry, which names the dynamic loader.
// imageMatchesKind calls it after programHeadersAreReadable, so the entry size and the extent of
// the table have been checked by then.
bool hasInterpreter(int descriptor, const ElfFields& header, bool bigEndian) {
    const std::uint64_t tableOffset = header.read(offsetof(Elf64_Ehdr, e_phoff), 8);
    const std::uint64_t entrySize = header.read(offsetof(Elf64_Ehdr, e_phentsize), 2);
    const std::uint64_t entryCount = header.read(offsetof(Elf64_Ehdr, e_phnum), 2);
    if (entryCount == 0) {
        return false;
    }
    // The type is the first four bytes of a 64-bit program header, so the rest of the entry is not
    // read.
    std::array<unsigned char, 4> type{};
    for (std::uint64_t index = 0; index < entryCount; ++index) {
        if (!readExactly(descriptor, type, tableOffset + index * entrySize)) {
            return false;
        }
        if (ElfFields(type, bigEndian).read(0, 4) == PT_INTERP) {
            return true;
        }
    }
    return false;
}

bool programHeadersAreReadable(int descriptor, const ElfFields& header) {
    const std::uint64_t entrySize = header.read(offsetof(Elf64_Ehdr, e_phentsize), 2);
    const std::uint64_t entryCount = header.read(offsetof(Elf64_Ehdr, e_phnum), 2);
    // An image without program headers passes here; hasInterpreter then reports no interpreter for
    // it.
    if (entryCount == 0) {
        return true;
    }
    // PN_XNUM moves the real count elsewhere; no library or program of ours needs it.
    if (entryCount == PN_XNUM || entrySize < sizeof(Elf64_Phdr)) {
        return false;
    }
    const std::uint64_t tableOffset = header.read(offsetof(Elf64_Ehdr, e_phoff), 8);
    std::array<unsigned char, 1> last{};
    // Reading the table's last byte shows that the file reaches that far. With a table at 64 and
    // 13 entries of 56 bytes, that is byte 64 + 728 - 1 = 791.
    return readExactly(descriptor, last, tableOffset + entryCount * entrySize - 1);
}

struct LinkStatus {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
};

// Uses lstat, so a symbolic link is described itself and not its target; the callers rely on this
// to notice links.
std::optional<LinkStatus> linkStatus(const std::string& path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return LinkStatus{status.st_dev, status.st_ino, status.st_mode, status.st_uid};
}

// Under rootOrCurrentUser, a file of the current user passes with mode 0555 but not with 0755,
// because of the owner's write bit. besideTheProgram accepts both. Directories are exempt from
// that bit's check under either policy.
bool ownerIsAllowed(const LinkStatus& status, OwnerPolicy policy, bool isFile) {
    if (status.owner == 0 && policy == OwnerPolicy::rootOnly) {
        return true;
    }
    if (policy == OwnerPolicy::rootOnly) {
        return false;
    }
    const uid_t user = geteuid();
    if (status.owner != 0 && status.owner != user) {
        return false;
    }
    // A program the user could rewrite would run whatever the user's other
    // processes put there.
    return policy == OwnerPolicy::besideTheProgram ||
           !(isFile && status.owner == user && (status.mode & ownerWrite) != 0);
}

// Lists root and each path below it down to realPath: "/usr" and "/usr/lib/x.so" give "/usr",
// "/usr/lib" and "/usr/lib/x.so". realPath must lie within root, since the walk starts at root's
// length without comparing the two.
std::vector<std::string> chainFrom(const std::string& root, const std::string& realPath) {
    std::vector<std::string> chain{root};
    std::string current = root;
    std::size_t position = root.size();
    while (position < realPath.size()) {
        const std::size_t next = realPath.find('/', position);
        const std::size_t end = next == std::string::npos ? realPath.size() : next;
        const std::string component = realPath.substr(position, end - position);
        position = end + 1;
        if (component.empty()) {
            continue;
        }
        // A root of "/" already ends in a slash, and a second one would give "//usr".
        if (current.empty() || current.back() != '/') {
            current += '/';
        }
        current += component;
        chain.push_back(current);
    }
    return chain;
}

std::optional<std::string> longestMatchingRoot(const std::string& realPath,
                                               const std::vector<std::string>& roots) {
    std::optional<std::string> chosen;
    for (const auto& root : roots) {
        // Roots are resolved first, because realPath has no links left and would not match a root
        // that is spelled through one. A root that does not resolve is passed over.
        const auto resolvedRoot = resolvedRealPath(root);
        // The longest match wins, which sets where the ownership check begins: with roots "/usr"
        // and "/usr/lib", a file below "/usr/lib" is checked from there, and "/usr" itself is not
        // looked at.
        if (resolvedRoot && pathIsWithinRoot(realPath, *resolvedRoot) &&
            (!chosen || resolvedRoot->size() > chosen->size())) {
            chosen = resolvedRoot;
        }
    }
    return chosen;
}

} // namespace

std::optional<std::string> resolvedRealPath(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::array<char, PATH_MAX> buffer{};
    if (realpath(path.c_str(), buffer.data()) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

std::string standardizedPath(const std::string& path) {
    std::string expanded = path;
    const char* home = std::getenv("HOME");
    if (home != nullptr && (path == "~" || path.starts_with("~/"))) {
        expanded = std::string(home) + path.substr(1);
    }
    const bool absolute = expanded.starts_with('/');
    std::vector<std::string> components;
    std::size_t position = 0;
    while (position <= expanded.size()) {
        const std::size_t next = expanded.find('/', position);
        const std::size_t end = next == std::string::npos ? expanded.size() : next;
        const std::string component = expanded.substr(position, end - position);
        position = end + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        // Folding is by text alone: "/a/b/../c" becomes "/a/c". A ".." at the top of an absolute
        // path is dropped, so "/../a" gives "/a", while a relative "../a" keeps it.
        if (component == ".." && !components.empty() && components.back() != "..") {
            components.pop_back();
        } else if (component != ".." || !absolute) {
            components.push_back(component);
        }
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t index = 0; index < components.size(); ++index) {
        result += (index == 0 ? "" : "/") + components[index];
    }
    // Nothing is left of input such as "" or "a/..", which stands for the current directory.
    return result.empty() ? "." : result;
}

bool pathIsWithinRoot(const std::string& path, const std::string& root) {
    if (path == root) {
        return true;
    }
    // The slash makes the match end at a component: "/usr/lib" holds "/usr/lib/a" but not
    // "/usr/library/a".
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.starts_with(prefix);
}

bool ownershipChainIsSafe(const std::string& realPath, const std::string& root,
                          OwnerPolicy policy) {
    const std::vector<std::string> chain = chainFrom(root, realPath);
    for (std::size_t index = 0; index < chain.size(); ++index) {
        // The last element is judged as the file and those before it as directories. If realPath
        // equals root, root itself must be a regular file.
        const bool isFile = index + 1 == chain.size();
        const auto status = linkStatus(chain[index]);
        if (!status) {
            return false;
        }
        // As the status comes from lstat, a symbolic link anywhere in the chain has the wrong type
        // and fails.
        const bool rightType = isFile ? S_ISREG(status->mode) : S_ISDIR(status->mode);
        if (!rightType || (status->mode & groupOrOtherWrite) != 0 ||
            !ownerIsAllowed(*status, policy, isFile)) {
            return false;
        }
    }
    return true;
}

bool imageMatchesKind(int descriptor, ImageKind kind) {
    std::array<unsigned char, sizeof(Elf64_Ehdr)> bytes{};
    if (!readExactly(descriptor, bytes, 0)) {
        return false;
    }
    // These identification fields are single bytes, so they can be read before the byte order is
    // known.
    if (bytes[EI_MAG0] != ELFMAG0 || bytes[EI_MAG1] != ELFMAG1 || bytes[EI_MAG2] != ELFMAG2 ||
        bytes[EI_MAG3] != ELFMAG3 || bytes[EI_CLASS] != ELFCLASS64) {
        return false;
    }
    if (bytes[EI_DATA] != ELFDATA2LSB && bytes[EI_DATA] != ELFDATA2MSB) {
        return false;
    }
    const bool bigEndian = bytes[EI_DATA] == ELFDATA2MSB;
    const ElfFields header(bytes, bigEndian);
    if (header.read(offsetof(Elf64_Ehdr, e_machine), 2) != EM_X86_64 ||
        !programHeadersAreReadable(descriptor, header)) {
        return false;
    }
    const std::uint64_t type = header.read(offsetof(Elf64_Ehdr, e_type), 2);
    const bool interpreter = hasInterpreter(descriptor, header, bigEndian);
    // ET_DYN is used by shared libraries and position-independent programs alike; the interpreter
    // tells them apart. A static position-independent program has none and so counts as a library
    // here.
    if (kind == ImageKind::sharedLibrary) {
        return type == ET_DYN && !interpreter;
    }
    return type == ET_EXEC || (type == ET_DYN && interpreter);
}

std::optional<std::string> trustedRealPath(const std::string& path,
                                           const std::vector<std::string>& roots,
                                           OwnerPolicy policy, ImageKind kind) {
    if (path.empty() || path.front() != '/' || roots.empty()) {
        return std::nullopt;
    }
    const std::string standardized = standardizedPath(path);
    // Describes the path as given, before links are resolved; it is compared with the opened file
    // further down.
    const auto given = linkStatus(standardized);
    auto realPath = resolvedRealPath(standardized);
    if (!given || !realPath) {
        return std::nullopt;
    }
    const auto root = longestMatchingRoot(*realPath, roots);
    if (!root || !ownershipChainIsSafe(*realPath, *root, policy)) {
        return std::nullopt;
    }
    const auto checked = linkStatus(*realPath);
    if (!checked || !S_ISREG(checked->mode)) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail if the last component has become a symbolic link since it was
    // resolved.
    const FileDescriptor file(open(realPath->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened = {};
    if (!file.valid() || fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != checked->device || opened.st_ino != checked->inode) {
        return std::nullopt;
    }
    // A link has an inode of its own, so the comparison makes sense only when the given path was
    // not a link itself.
    if (!S_ISLNK(given->mode) &&
        (given->device != opened.st_dev || given->inode != opened.st_ino)) {
        return std::nullopt;
    }
    if (!imageMatchesKind(file.get(), kind)) {
        return std::nullopt;
    }
    return realPath;
}

} // namespace ondrik::PathTrust
