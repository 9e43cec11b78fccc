/*
 * Builds the small set of variables that a gpg child process sees, and can impose the same set on
 * the connector's own process. The set starts from fixed values, gains HOME when the account's
 * home passes its checks, and takes session variables only when SessionDisplay accepts them. The
 * home is looked up and checked afresh on each call, through a replaceable function guarded by a
 * mutex. Because setenv and unsetenv are not thread-safe, prepareProcessEnvironment belongs before
 * other threads start.
 */
#include "gpgme/GPGEnvironment.h"

#include "gpgme/PathTrust.h"
#include "gpgme/SessionDisplay.h"
#include "platform/AccountHome.h"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern char**
    environ; // NOLINT(readability-redundant-declaration): not every libc header declares it

namespace ondrik::GPGEnvironment {

namespace {

// Held while the lookup runs, not just while it is read, so a lookup must not call
// replaceAccountHomeLookup.
std::mutex accountLookupMutex;
AccountHomeLookup accountHomeLookup;

// Searched in order: a program in the system directories wins over one of the same name in
// /usr/local/bin or Homebrew.
constexpr const char* controlledPath =
    "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin";

// A graphical pinentry needs the session it is shown in.
constexpr const char* sessionVariables[] = {"DISPLAY",
                                            "WAYLAND_DISPLAY",
                                            "XAUTHORITY",
                                            "XDG_SESSION_TYPE",
                                            "QT_QPA_PLATFORM",
                                            "XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS"};

// The LD_ names are caught by the prefix pass as well; unsetting an absent variable is harmless.
constexpr const char* removedVariables[] = {"GPG_AGENT_INFO", "GPGCONFPATH", "GNUPGHOME",
                                            "LD_LIBRARY_PATH", "LD_PRELOAD"};

// The home must be a real directory of the user that nobody else can write.
std::optional<std::string> verifiedHome() {
    std::optional<std::string> home;
    {
        const std::lock_guard lock(accountLookupMutex);
        home = accountHomeLookup ? accountHomeLookup() : AccountHome::fromPasswordDatabase();
    }
    if (!home) {
        return std::nullopt;
    }
    auto resolved = PathTrust::resolvedRealPath(*home);
    struct stat status = {};
    // lstat does not follow a final symbolic link, so a link put in place of the resolved
    // directory fails S_ISDIR.
    if (!resolved || lstat(resolved->c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != getuid() || (status.st_mode & S_IWOTH) != 0) {
        return std::nullopt;
    }
    return resolved;
}

// Collects copies of the names first, because unsetenv rearranges environ and must not run while
// it is walked. An entry "LD_DEBUG=all" gives "LD_DEBUG".
std::vector<std::string> variableNamesWithPrefixes() {
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (name.starts_with("LD_") || name.starts_with("GPGME_")) {
            names.emplace_back(name);
        }
    }
    return names;
}

} // namespace

std::map<std::string, std::string> controlledEnvironment() {
    std::map<std::string, std::string> environment{
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"PATH", controlledPath},
        {"TMPDIR", "/tmp"},
    };
    // Without a verified home the key stays absent rather than empty; prepareProcessEnvironment
    // relies on that to drop an inherited HOME.
    if (auto home = verifiedHome()) {
        environment["HOME"] = std::move(*home);
    }
    for (const char* name : sessionVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && SessionDisplay::isAcceptableValue(name, value)) {
            environment[name] = value;
        }
    }
    return environment;
}

std::optional<std::string> gnupgHome() {
    const auto home = verifiedHome();
    return home ? std::optional<std::string>(*home + "/.gnupg") : std::nullopt;
}

void prepareProcessEnvironment() {
    // Runs before the first change below, while the inherited values are still in place.
    SessionDisplay::noteOwnEnvironment();
    // The map holds its own copies, so the setenv calls cannot invalidate values that came from
    // getenv.
    const auto environment = controlledEnvironment();
    for (const auto& [name, value] : environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    if (!environment.contains("HOME")) {
        unsetenv("HOME");
    }
    for (const auto& name : variableNamesWithPrefixes()) {
        unsetenv(name.c_str());
    }
    for (const char* name : removedVariables) {
        unsetenv(name);
    }
    // GPGME's children inherit the process's own: a refused value must not reach them that way.
    for (const char* name : sessionVariables) {
        if (!environment.contains(name)) {
            unsetenv(name);
        }
    }
}

void replaceAccountHomeLookup(AccountHomeLookup lookup) {
    const std::lock_guard lock(accountLookupMutex);
    accountHomeLookup = std::move(lookup);
}

} // namespace ondrik::GPGEnvironment
