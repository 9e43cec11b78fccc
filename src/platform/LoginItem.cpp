/*
 * Starts the program at sign-in by writing, removing and judging one desktop entry in the user's
 * autostart folder. Registering turns the program path into an Exec line through two layers of
 * escaping; the status check reads the file back, undoes both layers in reverse order and compares
 * the result with the same path. The writing and reading helpers therefore have to change
 * together, or an entry just written would be reported as inactive. The object keeps no record of
 * registration: each call works out the folder again and goes by what is on disk.
 */
#include "platform/LoginItem.h"

#include "platform/AccountHome.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ondrik {

namespace {

// Far beyond any real entry; keeps a hostile file from filling memory.
constexpr std::size_t maximumEntrySize = std::size_t{64} * 1024;

// The values go out as the error's code under this class's own domain, so a new cause belongs at
// the end, where it leaves the existing numbers alone.
enum class LoginItemError : std::int64_t { programPathUnknown = 1, homeUnknown, unsafeProgramPath };

Failure loginItemFailure(LoginItemError code, std::string message) {
    return fail(Error{XdgAutostartLoginItem::errorDomain, static_cast<std::int64_t>(code),
                      std::move(message)});
}

// For failures of system calls: code is an errno value, kept as the error's code and also spelled
// out in the message.
Failure osFailure(const std::string& action, const std::string& path, int code) {
    return fail(Error{PrivateFile::errorDomain, code,
                      action + " " + path + ": " + std::generic_category().message(code) + "."});
}

bool isAbsolute(const std::optional<std::string>& path) {
    return path && path->starts_with('/');
}

// The cast matters where char is signed: the bytes of a UTF-8 "é" (0xC3 0xA9) would be negative,
// hence below 0x20, and an ordinary path would be refused.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char character) {
        const auto code = static_cast<unsigned char>(character);
        return code < 0x20 || code == 0x7f;
    });
}

// One argument of an Exec line; the launcher would read % as a field code.
std::string quotedExecArgument(std::string_view argument) {
    // The path /opt/a$b/50% becomes "/opt/a\$b/50%%", quotes included. Quoting every path also
    // keeps one with spaces a single argument.
    std::string quoted = "\"";
    for (const char character : argument) {
        if (std::string_view("\"`$\\").find(character) != std::string_view::npos) {
            quoted += '\\';
        }
        quoted += character == '%' ? std::string("%%") : std::string(1, character);
    }
    return quoted + '"';
}

// Control characters are refused before this, so a backslash is all that needs escaping.
std::string escapedStringValue(std::string_view value) {
    std::string escaped;
    for (const char character : value) {
        escaped += character == '\\' ? std::string("\\\\") : std::string(1, character);
    }
    return escaped;
}

// Quoting comes first and string escaping second, so a $ in the path becomes \$ and then \\$ in
// the file. The text ends up between line breaks unchecked, so the caller must have refused
// control characters already.
std::string entryText(const std::string& programPath) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ondrik GPG Connector\n"
           "Comment=Keeps your system GPG keyring available to Ondrik after you sign in.\n"
           "Exec=" +
           escapedStringValue(quotedExecArgument(programPath)) +
           "\n"
           "Icon=com.brisolve.ondrik.gpgconnector\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Undoes the outer layer, turning \\$ back into \$. A backslash at the very end or before a letter
// not listed here gives nothing, so the entry then matches no program.
std::optional<std::string> unescapedStringValue(std::string_view value) {
    std::string plain;
    for (std::size_t index = 0; index < value.size(); ++index) {
        if (value[index] != '\\') {
            plain += value[index];
            continue;
        }
        if (++index == value.size()) {
            return std::nullopt;
        }
        static constexpr std::array<std::pair<char, char>, 5> escapes{
            {{'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'\\', '\\'}}};
        const auto escape = std::find_if(escapes.begin(), escapes.end(), [&](const auto& pair) {
            return pair.first == value[index];
        });
        if (escape == escapes.end()) {
            return std::nullopt;
        }
        plain += escape->second;
    }
    return plain;
}

// A lone % is a field code, which stands for arguments the launcher adds, never a path.
std::optional<std::string> withoutPercentEscapes(std::string_view argument) {
    std::string plain;
    for (std::size_t index = 0; index < argument.size(); ++index) {
        // The increment steps over the first % and the append below adds the second, so 50%% gives
        // 50%, while %u or a % at the end gives nothing.
        if (argument[index] == '%' && (++index == argument.size() || argument[index] != '%')) {
            return std::nullopt;
        }
        plain += argument[index];
    }
    return plain;
}

// Takes the text after the opening quote and stops at the first unescaped closing one. What
// follows must be the end or a space; arguments after that space are ignored. Without a closing
// quote there is no argument.
std::optional<std::string> quotedArgument(std::string_view afterQuote) {
    std::string argument;
    for (std::size_t index = 0; index < afterQuote.size(); ++index) {
        if (afterQuote[index] == '"') {
            const std::string_view rest = afterQuote.substr(index + 1);
            if (!rest.empty() && rest.front() != ' ') {
                return std::nullopt;
            }
            return withoutPercentEscapes(argument);
        }
        // The increment moves on to the escaped character, so the append below adds it without its
        // backslash. Only the four characters that quotedExecArgument escapes are accepted here.
        if (afterQuote[index] == '\\' &&
            (++index == afterQuote.size() ||
             std::string_view("\"`$\\").find(afterQuote[index]) == std::string_view::npos)) {
            return std::nullopt;
        }
        argument += afterQuote[index];
    }
    return std::nullopt;
}

// Launchers disagree on reserved characters outside quotes, so such a word matches nothing.
std::optional<std::string> firstExecArgument(std::string_view command) {
    if (command.starts_with('"')) {
        return quotedArgument(command.substr(1));
    }
    // With no space, find gives npos and the whole command is the word. A missing Exec key arrives
    // here as an empty command and yields an empty word, which equals no absolute path.
    const std::string_view word = command.substr(0, command.find(' '));
    if (word.find_first_of("\t\n\"'\\><~|&;$*?#()`") != std::string_view::npos) {
        return std::nullopt;
    }
    return withoutPercentEscapes(word);
}

using DesktopEntry = std::map<std::string, std::string, std::less<>>;

// Only the [Desktop Entry] group counts. A key given twice keeps its last value, as GLib's
// key files do, so this reads the entry as the session's autostart does.
DesktopEntry parsedDesktopEntry(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A last line without a newline has end at npos, so substr takes all that is left and the
        // next line empties text to end the loop.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with('[')) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inGroup || line.starts_with('#') || equals == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        // For "Exec " the last non-space is at 3, so 5 - 4 = 1 character goes. A key of spaces
        // only gives npos, which plus one wraps to 0, and the whole key goes.
        key.remove_suffix(key.size() - (key.find_last_not_of(' ') + 1));
        // A value that is empty or all spaces gives npos; min brings that down to the size, since
        // removing more than the view holds is undefined.
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        entry.insert_or_assign(std::string(key), std::string(value));
    }
    return entry;
}

// A missing key and an empty value look alike to the caller. The view points into the map, so
// entry must outlive it.
std::string_view valueOf(const DesktopEntry& entry, std::string_view key) {
    const auto found = entry.find(key);
    return found == entry.end() ? std::string_view() : std::string_view(found->second);
}

// Compares the paths byte for byte, without resolving symlinks: another name for the same binary
// does not count as this program.
bool launches(const DesktopEntry& entry, const std::string& programPath) {
    const auto command = unescapedStringValue(valueOf(entry, "Exec"));
    if (!command) {
        return false;
    }
    const auto program = firstExecArgument(*command);
    return program && *program == programPath;
}

// Nothing when there is no file. Anything but a regular file counts as unreadable, which
// also keeps a FIFO at that name from blocking the read.
Result<std::optional<std::string>> readEntryFile(const std::string& path) {
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!descriptor.valid()) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return osFailure("Could not open", path, errno);
    }
    struct stat status = {};
    // Checks the descriptor already open rather than the path, so the file judged is the one read
    // even if the name is replaced meanwhile.
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return osFailure("Could not read", path, EINVAL);
    }
    std::string text;
    std::array<char, 4096> buffer{};
    // A file of exactly 65536 bytes still passes, because the loop runs once more and reads the
    // end of the file. One byte more ends the loop and gives EFBIG.
    while (text.size() <= maximumEntrySize) {
        const ssize_t count = ::read(descriptor.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return osFailure("Could not read", path, errno);
        }
        if (count == 0) {
            return std::optional<std::string>(std::move(text));
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return osFailure("Could not read", path, EFBIG);
}

// Directories made here hold only this user's settings, so they start private.
Result<void> makeDirectories(const std::string& directory) {
    // The search starts after the leading slash, so the root itself is not attempted. For
    // /home/a/.config the prefixes are /home, /home/a and, once find gives npos, the whole path.
    std::size_t slash = 0;
    do {
        slash = directory.find('/', slash + 1);
        const std::string prefix = directory.substr(0, slash);
        // EEXIST is the normal case for the upper levels. It also comes back when a plain file has
        // that name; the next step beneath it then fails and reports the error.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return osFailure("Could not create the directory", prefix, errno);
        }
    } while (slash != std::string::npos);
    return {};
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// A binary replaced or removed since it started has no path that would launch it again.
std::optional<std::string> ownExecutablePath() {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminating null and cuts a long path silently, so a completely filled
    // buffer is taken as cut off.
    if (length <= 0 || static_cast<std::size_t>(length) == buffer.size()) {
        return std::nullopt;
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    // Linux appends this suffix to the link's target once the running binary has been unlinked.
    if (path.ends_with(" (deleted)")) {
        return std::nullopt;
    }
    return path;
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::optional<std::string> configHome,
                                             std::optional<std::string> programPath,
                                             std::optional<std::string> home)
    : configHome_(std::move(configHome)), programPath_(std::move(programPath)),
      home_(std::move(home)) {}

// The environment and the path are read once, here; later changes to either do not reach the
// object.
XdgAutostartLoginItem XdgAutostartLoginItem::forThisProcess() {
    return XdgAutostartLoginItem(environmentValue("XDG_CONFIG_HOME"), ownExecutablePath(),
                                 environmentValue("HOME"));
}

// Tries XDG_CONFIG_HOME, then HOME, then the password database, passing over a value that is
// unset, empty or relative. With no XDG_CONFIG_HOME and HOME=/home/a the result is
// /home/a/.config/autostart.
std::optional<std::string> XdgAutostartLoginItem::autostartDirectory() const {
    if (isAbsolute(configHome_)) {
        return *configHome_ + "/autostart";
    }
    const std::optional<std::string> home =
        isAbsolute(home_) ? home_ : AccountHome::fromPasswordDatabase();
    if (!isAbsolute(home)) {
        return std::nullopt;
    }
    return *home + "/.config/autostart";
}

std::string XdgAutostartLoginItem::entryPath() const {
    const auto directory = autostartDirectory();
    return directory ? *directory + "/" + entryFileName : std::string();
}

// The path and the folder are checked before anything is created, so those refusals leave the disk
// untouched. An entry already there is replaced whole, which also undoes a Hidden or disabled mark
// in it.
Result<void> XdgAutostartLoginItem::registerItem() {
    if (!programPath_) {
        return loginItemFailure(LoginItemError::programPathUnknown,
                                "Could not add the autostart entry: this program's own path is "
                                "unknown.");
    }
    // A newline in the path would end the Exec line, and the rest would be read as further lines
    // of the entry.
    if (hasControlCharacter(*programPath_)) {
        return loginItemFailure(LoginItemError::unsafeProgramPath,
                                "Could not add the autostart entry: this program's path contains a "
                                "newline or another control character, which an autostart "
                                "entry cannot hold.");
    }
    const auto directory = autostartDirectory();
    if (!directory) {
        return loginItemFailure(LoginItemError::homeUnknown,
                                "Could not add the autostart entry: no home directory is known.");
    }
    if (auto made = makeDirectories(*directory); !made) {
        return made;
    }
    const std::string path = *directory + "/" + entryFileName;
    const std::string text = entryText(*programPath_);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // The failure's code is an errno, so it is wrapped again to name the entry's path in the
    // message.
    if (auto written = PrivateFile::writeAtomically(path, bytes, 0644); !written) {
        return osFailure("Could not write the autostart entry", path,
                         static_cast<int>(written.error().code));
    }
    return {};
}

// unlink never follows a symlink, so only the name in the autostart folder goes.
Result<void> XdgAutostartLoginItem::unregisterItem() {
    const std::string path = entryPath();
    // With no known folder or no file there is nothing to remove, which counts as success, so this
    // can be called repeatedly. The empty path has to be tested first, before unlink sees it.
    if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return {};
    }
    return osFailure("Could not remove the autostart entry", path, errno);
}

LoginItemStatus XdgAutostartLoginItem::status() const {
    if (!programPath_) {
        return LoginItemStatus::programPathUnknown;
    }
    const std::string path = entryPath();
    if (path.empty()) {
        return LoginItemStatus::notRegistered;
    }
    // There are three outcomes: a failure to read, a successful look that found no file, and the
    // text. Hence the two separate tests below and the double dereference after them.
    const auto text = readEntryFile(path);
    // A file the session may still start but this program cannot judge is for the user to sort
    // out, not something to report as off and overwrite unasked.
    if (!text) {
        return LoginItemStatus::inactiveEntry;
    }
    if (!*text) {
        return LoginItemStatus::notRegistered;
    }
    const DesktopEntry entry = parsedDesktopEntry(**text);
    // Only these exact lowercase spellings switch the entry off. A missing key reads as empty and
    // so leaves it on.
    if (valueOf(entry, "Hidden") == "true" ||
        valueOf(entry, "X-GNOME-Autostart-enabled") == "false") {
        return LoginItemStatus::inactiveEntry;
    }
    // Ours by name but launching another path (a moved or older install): it is not this
    // program starting at sign-in, and only registering again makes it so.
    return launches(entry, *programPath_) ? LoginItemStatus::enabled
                                          : LoginItemStatus::inactiveEntry;
}

} // namespace ondrik
