#include "gpgme/SessionDisplay.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/PathTrust.h"
#include "gpgme/ProcessRunner.h"
#include "platform/UnicodeText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char**
    environ; // NOLINT(readability-redundant-declaration): not every libc header declares it

namespace ondrik::SessionDisplay {

namespace {

// Without the last two pinentry-qt picks X11 on a Wayland desktop.
constexpr std::array<std::string_view, 5> displayVariables{
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"};
// The session types logind knows.
constexpr std::array<std::string_view, 5> sessionTypes{"x11", "wayland", "mir", "tty",
                                                       "unspecified"};
constexpr std::array<const char*, 2> systemctlPaths{"/usr/bin/systemctl", "/bin/systemctl"};
constexpr double managerTimeoutSeconds = 5;
constexpr std::size_t maximumListingLength = 262'144;
// How long after a display server came or went the manager may still be told of it.
constexpr auto settlingTime = std::chrono::seconds(10);

std::mutex replacement;

// Every environment array and entry ever installed stays alive: another thread may still be
// reading an older one through getenv. Never destroyed either, since the last one is environ
// while the program exits, when exit handlers and other threads still read it.
struct Installed {
    std::deque<std::string> entries;
    std::vector<std::unique_ptr<char*[]>> arrays;
};

Installed& installed() {
    static auto* const kept = new Installed;
    return *kept;
}

bool isDisplayVariable(std::string_view name) {
    return std::find(displayVariables.begin(), displayVariables.end(), name) !=
           displayVariables.end();
}

std::string_view nameOf(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

std::map<std::string, std::string> currentDisplayVariables() {
    std::map<std::string, std::string> variables;
    for (const std::string_view name : displayVariables) {
        if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) {
            variables.emplace(name, value);
        }
    }
    return variables;
}

// setenv may move the array that getenv in another thread is reading; a new array installed
// whole, with the old one kept, cannot pull anything from under a reader.
void install(const std::map<std::string, std::string>& variables) {
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!isDisplayVariable(nameOf(*entry))) {
            entries.push_back(*entry);
        }
    }
    for (const auto& [name, value] : variables) {
        std::string& entry = installed().entries.emplace_back(name);
        entry.append("=").append(value);
        entries.push_back(entry.data());
    }
    auto array = std::make_unique<char*[]>(entries.size() + 1);
    std::copy(entries.begin(), entries.end(), array.get());
    array[entries.size()] = nullptr;
    environ = installed().arrays.emplace_back(std::move(array)).get();
}

std::optional<std::string> managerEnvironment() {
    for (const char* path : systemctlPaths) {
        const auto systemctl = PathTrust::trustedRealPath(
            path, {"/usr", "/bin"}, OwnerPolicy::rootOnly, ImageKind::executable);
        if (!systemctl) {
            continue;
        }
        const auto listing = runProcess(ProcessRequest{*systemctl,
                                                       {"--user", "show-environment"},
                                                       GPGEnvironment::controlledEnvironment(),
                                                       maximumListingLength,
                                                       managerTimeoutSeconds,
                                                       {}});
        return listing ? std::optional<std::string>(listing->view()) : std::nullopt;
    }
    return std::nullopt;
}

using Clock = std::chrono::system_clock;

// A login or logout leaves its trace in the folders where display servers put their sockets:
// the user's runtime folder (Wayland) and X11's.
struct SessionTraces {
    Clock::time_point runtimeFolderChanged;
    Clock::time_point x11FolderChanged;
    bool operator==(const SessionTraces&) const = default;
};

// The epoch when the folder is absent.
Clock::time_point lastChangeOf(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return {};
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) +
        std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

SessionTraces currentTraces() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtimeFolder = runtime != nullptr && *runtime != '\0'
                                          ? std::string(runtime)
                                          : "/run/user/" + std::to_string(::getuid());
    return SessionTraces{lastChangeOf(runtimeFolder), lastChangeOf("/tmp/.X11-unix")};
}

struct LastAsked {
    SessionTraces traces;
    Clock::time_point at;
};

std::optional<LastAsked> lastAsked;

// Asking again, which starts systemctl, would give the last answer: the manager was asked when
// the traces were as they are now, and long enough after they last changed that a session
// starting or ending then had told it.
bool lastAnswerHolds(const SessionTraces& traces) {
    const std::lock_guard lock(replacement);
    return lastAsked && lastAsked->traces == traces &&
           lastAsked->at - std::max(traces.runtimeFolderChanged, traces.x11FolderChanged) >=
               settlingTime;
}

// Decided by whichever comes first, the note at start or a refresh, before a refresh can
// have set a display itself. A process of a systemd service (INVOCATION_ID) got its display
// from the manager when it started, and that session may end while it runs: it follows the
// manager instead.
bool hasOwnDisplay() {
    static const bool own = isAvailable() && std::getenv("INVOCATION_ID") == nullptr;
    return own;
}

} // namespace

void noteOwnEnvironment() {
    hasOwnDisplay();
}

void refresh() {
    if (hasOwnDisplay()) {
        return;
    }
    const SessionTraces traces = currentTraces();
    if (lastAnswerHolds(traces)) {
        return;
    }
    const auto askedAt = Clock::now();
    const auto listing = managerEnvironment();
    const std::lock_guard lock(replacement);
    // A manager that did not answer will not until something changes, either.
    lastAsked = LastAsked{traces, askedAt};
    // Without an answer from the manager, what it said last stands.
    if (!listing) {
        return;
    }
    const auto variables = variablesOfManagerEnvironment(*listing);
    if (variables != currentDisplayVariables()) {
        install(variables);
    }
}

bool isAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

// Qt's platform list: plugin names with their options ("wayland;xcb", "xcb:fontengine=freetype").
bool isPlatformList(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char character) {
        return std::isalnum(static_cast<unsigned char>(character)) != 0 ||
               std::string_view("-_.,;:=/").find(character) != std::string_view::npos;
    });
}

bool isAcceptableValue(std::string_view name, std::string_view value) {
    if (UnicodeText::hasControlOrFormatCharacter(value)) {
        return false;
    }
    if (name == "XDG_SESSION_TYPE") {
        return std::find(sessionTypes.begin(), sessionTypes.end(), value) != sessionTypes.end();
    }
    if (name == "QT_QPA_PLATFORM") {
        return !value.empty() && isPlatformList(value);
    }
    return true;
}

std::string sessionType() {
    const char* declared = std::getenv("XDG_SESSION_TYPE");
    if (declared != nullptr &&
        (std::string_view(declared) == "wayland" || std::string_view(declared) == "x11")) {
        return declared;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland != nullptr && *wayland != '\0' ? "wayland" : "x11";
}

std::map<std::string, std::string> variablesOfManagerEnvironment(std::string_view listing) {
    std::map<std::string, std::string> variables;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || !isDisplayVariable(line.substr(0, equals))) {
            continue;
        }
        const std::string_view value = line.substr(equals + 1);
        if (value.empty() || value.starts_with('$') || value.starts_with('\'') ||
            value.starts_with('"') || !isAcceptableValue(line.substr(0, equals), value)) {
            continue;
        }
        variables.emplace(line.substr(0, equals), value);
    }
    return variables;
}

} // namespace ondrik::SessionDisplay
