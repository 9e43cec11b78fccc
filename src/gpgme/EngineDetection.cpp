#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMEOperations.h"
#include "gpgme/ProcessRunner.h"
#include "platform/FileIdentity.h"

#include <array>
#include <limits>
#include <mutex>
#include <set>

namespace ondrik {

namespace {

using GPGMEOperations::logLine;

struct ExecutableFamily {
    std::vector<std::string> prefixes;
    std::vector<std::string> roots;
    OwnerPolicy policy;
};

struct EngineCandidate {
    const char* gpg;
    const char* gpgsm;
};

const std::vector<ExecutableFamily>& executableFamilies() {
    static const std::vector<ExecutableFamily> families{
        {{"/usr/bin"}, {"/usr/bin"}, OwnerPolicy::rootOnly},
        {{"/usr/local/bin"}, {"/usr/local/bin"}, OwnerPolicy::rootOnly},
        {{"/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/Cellar/gnupg"},
         {"/home/linuxbrew/.linuxbrew/Cellar/gnupg", "/home/linuxbrew/.linuxbrew/bin"},
         OwnerPolicy::rootOrCurrentUser},
    };
    return families;
}

constexpr std::array<EngineCandidate, 3> engineCandidates{{
    {"/home/linuxbrew/.linuxbrew/bin/gpg", "/home/linuxbrew/.linuxbrew/bin/gpgsm"},
    {"/usr/local/bin/gpg", "/usr/local/bin/gpgsm"},
    {"/usr/bin/gpg", "/usr/bin/gpgsm"},
}};

constexpr std::size_t versionOutputLimit = 65'536;
constexpr std::size_t optionsOutputLimit = 524'288;
constexpr double probeTimeoutSeconds = 5;
constexpr std::size_t maximumOptionLength = 128;

// Refresh and the option probe never interleave.
std::mutex engineLock;
// One probe of a changed engine at a time.
std::mutex probeLock;

// The engine GPGME runs, as last probed.
struct ProbedEngine {
    std::string fileName; // as GPGME runs it
    std::optional<std::string> realPath;
    std::optional<std::string> version; // set only for a trusted engine that answered
    // Of every file the trust check covered, taken before it; nullopt when the files changed
    // while they were checked, so that the next call checks them again.
    std::optional<FileSetIdentity> identity;
};

// The engine fields themselves, read by any thread.
std::mutex stateMutex;
std::optional<ProbedEngine> probed;
std::optional<std::set<std::string, std::less<>>> optionsCache;

// Set once GPGME has read its engines, while loading or under engineLock: it asks each for its
// version then, without a time limit, and never again.
bool gpgmeHasReadEngines = false;

std::optional<ProbedEngine> storedEngine() {
    const std::lock_guard lock(stateMutex);
    return probed;
}

std::optional<std::string> storedVersion() {
    const auto engine = storedEngine();
    return engine ? engine->version : std::nullopt;
}

void store(std::optional<ProbedEngine> engine) {
    const std::lock_guard lock(stateMutex);
    if (!engine || !probed || engine->version != probed->version) {
        optionsCache.reset();
    }
    probed = std::move(engine);
}

void addWithParents(std::vector<std::string>& paths, const std::string& path) {
    for (std::size_t end = path.find('/', 1); end != std::string::npos;
         end = path.find('/', end + 1)) {
        paths.push_back(path.substr(0, end));
    }
    paths.push_back(path);
}

// The name GPGME runs (a link to be followed, perhaps), the file and every directory above
// both: whatever the trust check looked at.
std::vector<std::string> trustCoveredPaths(const std::string& fileName,
                                           const std::optional<std::string>& realPath) {
    std::vector<std::string> paths{"/"};
    addWithParents(paths, fileName);
    if (realPath && *realPath != fileName) {
        addWithParents(paths, *realPath);
    }
    return paths;
}

std::optional<SecureBytes> runTrusted(const std::string& executable,
                                      std::vector<std::string> arguments, std::size_t limit) {
    return runProcess(ProcessRequest{executable, std::move(arguments),
                                     GPGMEHelper::controlledEnvironment(), limit,
                                     probeTimeoutSeconds});
}

std::string_view trimmed(std::string_view line) {
    const auto isSpace = [](char character) {
        return character == ' ' || character == '\t' || character == '\r' || character == '\n' ||
               character == '\v' || character == '\f';
    };
    while (!line.empty() && isSpace(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && isSpace(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

std::set<std::string, std::less<>> optionsListedBy(const std::optional<std::string>& executable) {
    std::set<std::string, std::less<>> options;
    if (!executable) {
        return options;
    }
    const auto output = runTrusted(*executable, {"--dump-options"}, optionsOutputLimit);
    if (!output) {
        return options;
    }
    std::string_view text = output->view();
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        if (line.starts_with("--") && line.size() <= maximumOptionLength) {
            options.emplace(line);
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return options;
}

// The full check: where the name leads, whether that file is trusted, and whether it answers
// as GnuPG within the time limit.
ProbedEngine probeEngine(const std::string& fileName) {
    ProbedEngine engine{fileName, PathTrust::resolvedRealPath(fileName), std::nullopt,
                        std::nullopt};
    const auto covered = trustCoveredPaths(fileName, engine.realPath);
    const FileSetIdentity before = FileSetIdentity::of(covered);
    const auto trusted = GPGMEHelper::trustedExecutablePath(fileName);
    if (trusted && trusted == engine.realPath) {
        engine.version = GPGMEHelper::engineVersionAtPath(*trusted);
    }
    if (FileSetIdentity::of(covered).sameFilesAs(before)) {
        engine.identity = before;
    }
    return engine;
}

} // namespace

std::optional<std::string> GPGMEHelper::trustedExecutablePath(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name != "gpg" && name != "gpg2" && name != "gpgsm") {
        return std::nullopt;
    }
    const std::string standardized = PathTrust::standardizedPath(path);
    for (const auto& family : executableFamilies()) {
        for (const auto& prefix : family.prefixes) {
            if (PathTrust::pathIsWithinRoot(standardized, prefix)) {
                return PathTrust::trustedRealPath(path, family.roots, family.policy,
                                                  ImageKind::executable);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> GPGMEHelper::engineVersionAtPath(const std::string& path) {
    const auto trusted = trustedExecutablePath(path);
    if (!trusted) {
        return std::nullopt;
    }
    const auto output = runTrusted(*trusted, {"--version"}, versionOutputLimit);
    if (!output) {
        return std::nullopt;
    }
    return versionFromText(output->view());
}

// A run of digits too long for 64 bits stays at the largest value instead of wrapping
// round to a small one, so it still compares as the large number it is.
std::vector<std::uint64_t> GPGMEHelper::versionComponents(std::string_view text) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> components;
    bool inRun = false;
    for (const char character : text) {
        if (character < '0' || character > '9') {
            inRun = false;
            continue;
        }
        if (!inRun) {
            components.push_back(0);
            inRun = true;
        }
        std::uint64_t& component = components.back();
        const auto digit = static_cast<std::uint64_t>(character - '0');
        component = component > (largest - digit) / 10 ? largest : component * 10 + digit;
    }
    return components;
}

bool GPGMEHelper::versionMeetsMinimum(std::string_view version) {
    const auto have = versionComponents(version);
    const auto need = versionComponents(minimumEngineVersion);
    for (std::size_t index = 0; index < std::max(have.size(), need.size()); ++index) {
        const std::uint64_t left = index < have.size() ? have[index] : 0;
        const std::uint64_t right = index < need.size() ? need[index] : 0;
        if (left != right) {
            return left > right;
        }
    }
    return true;
}

// A gpg that never answers would hold GPGME's first reading of its engines, and the program
// with it, for ever; so the gpg GPGME would ask must have answered a limited probe of ours first.
bool GPGMEHelper::engineMayBeRead() {
    if (gpgmeHasReadEngines) {
        return true;
    }
    const char* name = loadedFunctions().get_dirinfo("gpg-name");
    const auto path = name != nullptr ? trustedExecutablePath(name) : std::nullopt;
    if (path && engineVersionAtPath(*path)) {
        return true;
    }
    logLine("GnuPG at " + std::string(name != nullptr ? name : "(unknown)") +
            " is not trusted or did not answer in time; GPGME is not asked to use it");
    return false;
}

void GPGMEHelper::detectEngineVersion() {
    store(std::nullopt);
    const auto& gpgme = loadedFunctions();
    gpgme_engine_info_t engines = nullptr;
    if (gpgme.get_engine_info == nullptr || !engineMayBeRead() ||
        gpgme.get_engine_info(&engines) != 0) {
        return;
    }
    gpgmeHasReadEngines = true;
    for (auto engine = engines; engine != nullptr; engine = engine->next) {
        if (engine->protocol != GPGME_PROTOCOL_OpenPGP) {
            continue;
        }
        if (engine->file_name == nullptr) {
            return;
        }
        ProbedEngine found = probeEngine(engine->file_name);
        if (found.version) {
            logLine("Detected GnuPG engine version " + *found.version);
        }
        store(std::move(found));
        return;
    }
}

void GPGMEHelper::configureEngines() {
    const auto& gpgme = loadedFunctions();
    // Setting an engine makes GPGME read its engines first.
    if (gpgme.set_engine_info == nullptr || !gpgmeHasReadEngines) {
        return;
    }
    if (const auto current = storedVersion(); current && versionMeetsMinimum(*current)) {
        return;
    }
    for (const auto& candidate : engineCandidates) {
        const auto gpg = trustedExecutablePath(candidate.gpg);
        const auto version = gpg ? engineVersionAtPath(*gpg) : std::nullopt;
        if (!version || !versionMeetsMinimum(*version)) {
            continue;
        }
        const auto gpgsm = trustedExecutablePath(candidate.gpgsm);
        if (const gpgme_error_t error =
                gpgme.set_engine_info(GPGME_PROTOCOL_OpenPGP, gpg->c_str(), nullptr);
            error != 0) {
            logLine("Failed to set OpenPGP engine to " + *gpg + " (error " + std::to_string(error) +
                    ")");
            return;
        }
        if (gpgsm) {
            if (const gpgme_error_t error =
                    gpgme.set_engine_info(GPGME_PROTOCOL_CMS, gpgsm->c_str(), nullptr);
                error != 0) {
                logLine("Failed to set CMS engine to " + *gpgsm + " (error " +
                        std::to_string(error) + ")");
            }
        }
        logLine("Set OpenPGP engine to " + *gpg + " (version " + *version + ")");
        detectEngineVersion();
        return;
    }
}

void GPGMEHelper::refreshEngineStatus() {
    if (!isGPGMEAvailable() || functions().get_engine_info == nullptr) {
        return;
    }
    const std::lock_guard lock(engineLock);
    detectEngineVersion();
    configureEngines();
}

std::optional<std::string> GPGMEHelper::gpgVersion() {
    loadGPGME();
    return gpgExecutablePath() ? storedVersion() : std::nullopt;
}

// Unchanged files keep their verdict; a file replaced, rewritten or moved gets the full check
// again, and GPGME, which knows each engine's version only from its own first look, is told of
// a new one.
std::optional<std::string> GPGMEHelper::gpgExecutablePath() {
    loadGPGME();
    const auto stored = storedEngine();
    if (!stored) {
        return std::nullopt;
    }
    const bool unchanged =
        stored->identity && stored->identity->isSettled() &&
        FileSetIdentity::of(trustCoveredPaths(stored->fileName, stored->realPath))
            .sameFilesAs(*stored->identity);
    if (unchanged) {
        return stored->version ? stored->realPath : std::nullopt;
    }
    const std::lock_guard lock(probeLock);
    ProbedEngine engine = probeEngine(stored->fileName);
    std::optional<std::string> path = engine.version ? engine.realPath : std::nullopt;
    if (engine.version && engine.version != stored->version) {
        logLine("GnuPG at " + stored->fileName + " changed; now version " + *engine.version);
        loadedFunctions().set_engine_info(GPGME_PROTOCOL_OpenPGP, stored->fileName.c_str(),
                                          nullptr);
    } else if (!engine.version && stored->version) {
        logLine("GnuPG at " + stored->fileName + " changed and is no longer trusted");
    }
    store(std::move(engine));
    return path;
}

bool GPGMEHelper::supportsGPGOption(const std::string& option) {
    if (option.empty() || option.size() > maximumOptionLength || !option.starts_with("--")) {
        return false;
    }
    const std::lock_guard lock(engineLock);
    std::optional<std::set<std::string, std::less<>>> cache;
    {
        const std::lock_guard stateLock(stateMutex);
        cache = optionsCache;
    }
    if (!cache) {
        cache = optionsListedBy(gpgExecutablePath());
        const std::lock_guard stateLock(stateMutex);
        optionsCache = cache;
    }
    return cache->contains(option);
}

} // namespace ondrik
