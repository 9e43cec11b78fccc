/*
 * Loads GPGME once per process and builds the environment that it and the programs it starts run
 * in. The accessors go through a one-time load, which cleans the environment, opens a library and
 * then sets up the engines if it is usable. The home directory comes from an account lookup, not
 * from the inherited HOME, and is checked before it is used for HOME or the GnuPG directory. Text
 * helpers pick a version number out of free text.
 */
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMELibrary.h"
#include "platform/UnicodeText.h"

#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char**
    environ; // NOLINT(readability-redundant-declaration): not every libc header declares it

namespace ondrik {

namespace {

// loadedLibrary is written only inside the call_once block and never freed. Once call_once has
// returned, threads may read it without a lock.
std::once_flag loadOnce;
const GPGMELibrary* loadedLibrary = nullptr;

// Guards accountHomeLookup, where an empty function means the password database. It stays locked
// while the lookup runs, so a lookup must not call replaceAccountHomeLookup, which would deadlock.
std::mutex accountLookupMutex;
GPGMEHelper::AccountHomeLookup accountHomeLookup;

constexpr const char* controlledPath =
    "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin";

// A graphical pinentry needs the session it is shown in.
constexpr const char* sessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                            "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

constexpr const char* removedVariables[] = {"GPG_AGENT_INFO", "GPGCONFPATH", "GNUPGHOME",
                                            "LD_LIBRARY_PATH", "LD_PRELOAD"};

const GPGMELibrary& library() {
    GPGMEHelper::loadGPGME();
    return *loadedLibrary;
}

std::optional<std::string> passwordDatabaseHome() {
    // sysconf gives -1 when it has no fixed limit; that, or a figure above 1 MiB, falls back to
    // 16384 bytes.
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    const std::size_t size = suggested >= 1 && suggested <= 1'048'576
                                 ? static_cast<std::size_t>(suggested)
                                 : std::size_t{16'384};
    std::vector<char> scratch(size, 0);
    struct passwd entry = {};
    struct passwd* found = nullptr;
    // A return of 0 with found still null means that the user has no entry. The strings of an
    // entry lie in scratch, so the home is copied out before the buffer goes.
    if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// The home must be a real directory of the user that nobody else can write.
std::optional<std::string> verifiedHome() {
    std::optional<std::string> home;
    {
        const std::lock_guard lock(accountLookupMutex);
        home = accountHomeLookup ? accountHomeLookup() : passwordDatabaseHome();
    }
    if (!home) {
        return std::nullopt;
    }
    auto resolved = PathTrust::resolvedRealPath(*home);
    struct stat status = {};
    if (!resolved || lstat(resolved->c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != getuid() || (status.st_mode & S_IWOTH) != 0) {
        return std::nullopt;
    }
    return resolved;
}

// Collects copies of the names before anything is removed, because unsetenv changes the array this
// loop walks and would make it skip entries. An entry "LD_DEBUG=all" yields "LD_DEBUG".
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

void GPGMEHelper::loadGPGME() {
    std::call_once(loadOnce, [] {
        prepareProcessEnvironment();
        loadedLibrary = new GPGMELibrary(GPGMELibrary::load(libraryCandidates()));
        // Engine setup comes after loadedLibrary is assigned, so it can use the library through
        // loadedFunctions. Without the get_engine_info entry point it is skipped, though the
        // library still counts as available.
        if (loadedLibrary->isAvailable() && loadedLibrary->functions().get_engine_info) {
            detectEngineVersion();
            configureEngines();
        }
    });
}

bool GPGMEHelper::isGPGMEAvailable() {
    return library().isAvailable();
}

std::optional<std::string> GPGMEHelper::gpgmeVersion() {
    return library().version();
}

std::optional<std::string> GPGMEHelper::loadedLibraryPath() {
    return library().path();
}

const GPGMEFunctions& GPGMEHelper::functions() {
    return library().functions();
}

// Bypasses the one-time load, for code that runs within it: calling functions() there would enter
// the same call_once again and deadlock. It must not be called before loadedLibrary is set, as the
// pointer is not tested.
const GPGMEFunctions& GPGMEHelper::loadedFunctions() {
    return loadedLibrary->functions();
}

const std::vector<LibraryCandidate>& GPGMEHelper::libraryCandidates() {
    static const std::vector<LibraryCandidate> candidates = [] {
        const std::vector<LibraryCandidate> locations{
            {"/usr/local/lib/", {"/usr/local/lib"}, OwnerPolicy::rootOnly},
            {"/home/linuxbrew/.linuxbrew/lib/",
             {"/home/linuxbrew/.linuxbrew/Cellar/gpgme", "/home/linuxbrew/.linuxbrew/lib"},
             OwnerPolicy::rootOrCurrentUser},
            {"/usr/lib/x86_64-linux-gnu/", {"/usr/lib/x86_64-linux-gnu"}, OwnerPolicy::rootOnly},
            {"/usr/lib64/", {"/usr/lib64"}, OwnerPolicy::rootOnly},
            {"/usr/lib/", {"/usr/lib"}, OwnerPolicy::rootOnly},
        };
        // GPGME 2 renamed the library file; the old name is tried everywhere first.
        std::vector<LibraryCandidate> all;
        for (const char* fileName : {"libgpgme.so.11", "libgpgme.so.45"}) {
            for (const auto& location : locations) {
                all.push_back({location.path + fileName, location.roots, location.policy});
            }
        }
        return all;
    }();
    return candidates;
}

// The path must equal a candidate's path character for character; another spelling of the same
// file gives nullopt. The roots and owner policy are that candidate's, and the file is checked
// anew on each call.
std::optional<std::string> GPGMEHelper::trustedLibraryPath(const std::string& path) {
    for (const auto& candidate : libraryCandidates()) {
        if (candidate.path == path) {
            return PathTrust::trustedRealPath(path, candidate.roots, candidate.policy,
                                              ImageKind::sharedLibrary);
        }
    }
    return std::nullopt;
}

// Only builds the map and changes nothing in the process. HOME is left out when no home could be
// verified, and callers have to handle its absence.
std::map<std::string, std::string> GPGMEHelper::controlledEnvironment() {
    std::map<std::string, std::string> environment{
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"PATH", controlledPath},
        {"TMPDIR", "/tmp"},
    };
    if (auto home = verifiedHome()) {
        environment["HOME"] = std::move(*home);
    }
    for (const char* name : sessionVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && !UnicodeText::hasControlOrFormatCharacter(value)) {
            environment[name] = value;
        }
    }
    return environment;
}

// Joins the path only; whether the .gnupg directory exists is not checked here.
std::optional<std::string> GPGMEHelper::gnupgHome() {
    const auto home = verifiedHome();
    return home ? std::optional<std::string>(*home + "/.gnupg") : std::nullopt;
}

void GPGMEHelper::prepareProcessEnvironment() {
    const auto environment = controlledEnvironment();
    for (const auto& [name, value] : environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Without this, the inherited HOME would stay in force when no verified one replaces it.
    if (!environment.contains("HOME")) {
        unsetenv("HOME");
    }
    for (const auto& name : variableNamesWithPrefixes()) {
        unsetenv(name.c_str());
    }
    for (const char* name : removedVariables) {
        unsetenv(name);
    }
}

// Affects later home lookups only; a HOME already put into the process environment stays until it
// is prepared again.
void GPGMEHelper::replaceAccountHomeLookup(AccountHomeLookup lookup) {
    const std::lock_guard lock(accountLookupMutex);
    accountHomeLookup = std::move(lookup);
}

// Returns the first run of digits followed by at least one dot and digit group. "gpg (GnuPG)
// 2.4.7-beta" gives "2.4.7", while "build 20" gives nullopt. A start in the middle of a number is
// skipped, so "12 3.4" does not try the 2 of 12.
std::optional<std::string> GPGMEHelper::versionFromText(std::string_view text) {
    const auto isDigit = [](char character) { return character >= '0' && character <= '9'; };
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1]))) {
            continue;
        }
        std::size_t end = start;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        std::size_t matched = end;
        // A dot counts only with a digit after it, so "2.4." ends as "2.4".
        while (matched + 1 < text.size() && text[matched] == '.' && isDigit(text[matched + 1])) {
            matched += 2;
            while (matched < text.size() && isDigit(text[matched])) {
                ++matched;
            }
        }
        if (matched > end) {
            return std::string(text.substr(start, matched - start));
        }
    }
    return std::nullopt;
}

} // namespace ondrik
