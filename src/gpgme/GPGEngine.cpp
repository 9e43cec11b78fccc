/*
 * Finds a GnuPG executable that may be run, tells its version and options, and points GPGME at it.
 * detect asks GPGME for its OpenPGP engine and probes that file; configure looks for a replacement
 * if the version is missing or too low, then detects again. The outcome is kept with an identity
 * of the files checked, so executablePath can reuse the verdict until one of them changes. Locks
 * are taken in the order engineLock_, probeLock_, stateMutex_, and stateMutex_ is not held while
 * gpg runs.
 */
#include "gpgme/GPGEngine.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMESupport.h"
#include "gpgme/GPGVersion.h"
#include "gpgme/PathTrust.h"
#include "gpgme/ProcessRunner.h"
#include "platform/UnicodeText.h"

#include <array>

namespace ondrik {

namespace {

using GPGMESupport::logLine;

// The prefixes choose the family by the path as asked for; the roots and the owner policy then go
// to the trust check of the real file. Homebrew lists two of each, since its bin directory holds
// links into the Cellar.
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

// configure tries these in order and takes the first with a sufficient version, so a Homebrew gpg
// goes before /usr/bin/gpg.
constexpr std::array<EngineCandidate, 3> engineCandidates{{
    {"/home/linuxbrew/.linuxbrew/bin/gpg", "/home/linuxbrew/.linuxbrew/bin/gpgsm"},
    {"/usr/local/bin/gpg", "/usr/local/bin/gpgsm"},
    {"/usr/bin/gpg", "/usr/bin/gpgsm"},
}};

constexpr std::size_t versionOutputLimit = 65'536;
constexpr std::size_t optionsOutputLimit = 524'288;
constexpr double probeTimeoutSeconds = 5;
constexpr std::size_t maximumOptionLength = 128;

// Adds the directories above path, then path itself. The search starts at index 1 to skip the
// leading slash, so /usr/bin/gpg gives /usr, /usr/bin and /usr/bin/gpg; the root is left to the
// caller.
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

// Makes no trust check itself: the caller must pass a path that trustedExecutablePath has
// approved.
std::optional<SecureBytes> runTrusted(const std::string& executable,
                                      std::vector<std::string> arguments, std::size_t limit) {
    return runProcess(ProcessRequest{executable,
                                     std::move(arguments),
                                     GPGEnvironment::controlledEnvironment(),
                                     limit,
                                     probeTimeoutSeconds,
                                     {}});
}

// Keeps the trimmed lines that begin with two dashes. Without an executable, or after a failed
// run, the set is empty and every option counts as unsupported.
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
        const std::string_view line = UnicodeText::trimmedWhiteSpace(text.substr(0, end));
        if (line.starts_with("--") && line.size() <= maximumOptionLength) {
            options.emplace(line);
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return options;
}

} // namespace

// Takes no lock, as no other thread can use the object yet. If GPGME is unavailable nothing is
// probed, and executablePath returns nullopt.
GPGEngine::GPGEngine(const GPGMELibrary& library) : library_(library) {
    if (library_.isAvailable() && library_.functions().get_engine_info != nullptr) {
        detect();
        configure();
    }
}

std::optional<GPGEngine::Probed> GPGEngine::stored() {
    const std::lock_guard lock(stateMutex_);
    return probed_;
}

std::optional<std::string> GPGEngine::storedVersion() {
    const auto engine = stored();
    return engine ? engine->version : std::nullopt;
}

// Drops the option list unless the version stays the same, since another version may know other
// options. Storing nullopt, as detect does first, always drops it.
void GPGEngine::store(std::optional<Probed> engine) {
    const std::lock_guard lock(stateMutex_);
    if (!engine || !probed_ || engine->version != probed_->version) {
        options_.reset();
    }
    probed_ = std::move(engine);
}

// The full check: where the name leads, whether that file is trusted, and whether it answers
// as GnuPG within the time limit.
GPGEngine::Probed GPGEngine::probe(const std::string& fileName) {
    Probed engine{fileName, PathTrust::resolvedRealPath(fileName), std::nullopt, std::nullopt};
    const auto covered = trustCoveredPaths(fileName, engine.realPath);
    // Taken before the check and compared after it: if a file changed in between, identity stays
    // empty and the next executablePath probes again instead of reusing a mixed verdict.
    const FileSetIdentity before = FileSetIdentity::of(covered);
    const auto trusted = trustedExecutablePath(fileName);
    // The path was resolved twice, here and in the trust check; unless both name the same file,
    // the version stays unset.
    if (trusted && trusted == engine.realPath) {
        engine.version = checkedVersionAt(*trusted);
    }
    if (FileSetIdentity::of(covered).sameFilesAs(before)) {
        engine.identity = before;
    }
    return engine;
}

// Returns the real path of a gpg, gpg2 or gpgsm that passes its family's check. The first prefix
// containing the path decides, and a refusal there is final. /usr/bin/gpg, for one, is checked
// against the root /usr/bin with rootOnly.
std::optional<std::string> GPGEngine::trustedExecutablePath(const std::string& path) {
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

std::optional<std::string> GPGEngine::versionAtPath(const std::string& path) {
    const auto trusted = trustedExecutablePath(path);
    if (!trusted) {
        return std::nullopt;
    }
    const auto output = runTrusted(*trusted, {"--version"}, versionOutputLimit);
    if (!output) {
        return std::nullopt;
    }
    return GPGVersion::fromText(output->view());
}

// A gpg that did not tell its version costs its time limit once: it stays unusable until a file
// its check covered changes, as a trust verdict does.
std::optional<std::string> GPGEngine::checkedVersionAt(const std::string& path) {
    const auto covered = trustCoveredPaths(path, PathTrust::resolvedRealPath(path));
    const FileSetIdentity before = FileSetIdentity::of(covered);
    {
        // Only the lookup is locked: the run of gpg below may last the whole probe time limit, and
        // holding stateMutex_ that long would block readers of the stored verdict.
        const std::lock_guard lock(stateMutex_);
        const auto silent = silent_.find(path);
        if (silent != silent_.end() && silent->second.isSettled() &&
            before.sameFilesAs(silent->second)) {
            return std::nullopt;
        }
    }
    auto version = versionAtPath(path);
    const bool unchanged = FileSetIdentity::of(covered).sameFilesAs(before);
    const std::lock_guard lock(stateMutex_);
    // Silence is recorded only if the files stayed the same throughout; an answer or a change
    // clears the record, so the next call runs gpg again.
    if (version || !unchanged) {
        silent_.erase(path);
    } else {
        silent_.insert_or_assign(path, before);
    }
    return version;
}

// A gpg that never answers would hold GPGME's first reading of its engines, and the program
// with it, for ever; so the gpg GPGME would ask must have answered a limited probe of ours first.
bool GPGEngine::mayBeRead() {
    if (gpgmeHasReadEngines_) {
        return true;
    }
    const char* name = library_.functions().get_dirinfo("gpg-name");
    const auto path = name != nullptr ? trustedExecutablePath(name) : std::nullopt;
    if (path && checkedVersionAt(*path)) {
        return true;
    }
    logLine("GnuPG at " + std::string(name != nullptr ? name : "(unknown)") +
            " is not trusted or did not answer in time; GPGME is not asked to use it");
    return false;
}

void GPGEngine::detect() {
    // Cleared first, so that an early return below leaves no engine stored rather than an outdated
    // one.
    store(std::nullopt);
    const auto& gpgme = library_.functions();
    gpgme_engine_info_t engines = nullptr;
    if (gpgme.get_engine_info == nullptr || !mayBeRead() || gpgme.get_engine_info(&engines) != 0) {
        return;
    }
    gpgmeHasReadEngines_ = true;
    for (auto engine = engines; engine != nullptr; engine = engine->next) {
        if (engine->protocol != GPGME_PROTOCOL_OpenPGP) {
            continue;
        }
        if (engine->file_name == nullptr) {
            return;
        }
        // Stored even without a version, so that executablePath can notice when the file changes
        // and becomes usable.
        Probed found = probe(engine->file_name);
        if (found.version) {
            logLine("Detected GnuPG engine version " + *found.version);
        }
        store(std::move(found));
        return;
    }
}

void GPGEngine::configure() {
    const auto& gpgme = library_.functions();
    // Setting an engine makes GPGME read its engines first.
    if (gpgme.set_engine_info == nullptr || !gpgmeHasReadEngines_) {
        return;
    }
    if (const auto current = storedVersion(); current && GPGVersion::meetsMinimum(*current)) {
        return;
    }
    for (const auto& candidate : engineCandidates) {
        const auto gpg = trustedExecutablePath(candidate.gpg);
        const auto version = gpg ? checkedVersionAt(*gpg) : std::nullopt;
        if (!version || !GPGVersion::meetsMinimum(*version)) {
            continue;
        }
        const auto gpgsm = trustedExecutablePath(candidate.gpgsm);
        // A failure here ends the search, while one with gpgsm below is only logged, as the
        // OpenPGP engine is already set by then.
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
        // Reads the engine back from GPGME, so the stored verdict describes what GPGME now
        // reports. detect does not call configure, so this cannot loop.
        detect();
        return;
    }
}

void GPGEngine::refresh() {
    if (!library_.isAvailable() || library_.functions().get_engine_info == nullptr) {
        return;
    }
    // Covers both steps, so supportsOption cannot build its list between them.
    const std::lock_guard lock(engineLock_);
    detect();
    configure();
}

// executablePath goes first because it may probe again and store a new version; storedVersion
// alone could give that of a file since replaced.
std::optional<std::string> GPGEngine::version() {
    return executablePath() ? storedVersion() : std::nullopt;
}

// Unchanged files keep their verdict; a file replaced, rewritten or moved gets the full check
// again, and GPGME, which knows each engine's version only from its own first look, is told of
// a new one.
std::optional<std::string> GPGEngine::executablePath() {
    const auto current = stored();
    if (!current) {
        return std::nullopt;
    }
    const bool unchanged =
        current->identity && current->identity->isSettled() &&
        FileSetIdentity::of(trustCoveredPaths(current->fileName, current->realPath))
            .sameFilesAs(*current->identity);
    if (unchanged) {
        // An unchanged but unusable engine keeps its verdict too, and gpg is not run again.
        return current->version ? current->realPath : std::nullopt;
    }
    const std::lock_guard lock(probeLock_);
    Probed engine = probe(current->fileName);
    std::optional<std::string> path = engine.version ? engine.realPath : std::nullopt;
    if (engine.version && engine.version != current->version) {
        logLine("GnuPG at " + current->fileName + " changed; now version " + *engine.version);
        library_.functions().set_engine_info(GPGME_PROTOCOL_OpenPGP, current->fileName.c_str(),
                                             nullptr);
    } else if (!engine.version && current->version) {
        logLine("GnuPG at " + current->fileName + " changed and is no longer trusted");
    }
    store(std::move(engine));
    return path;
}

bool GPGEngine::supportsOption(const std::string& option) {
    if (option.empty() || option.size() > maximumOptionLength || !option.starts_with("--")) {
        return false;
    }
    // Held across the listing, so of several first calls at once one runs gpg and the others find
    // its list.
    const std::lock_guard lock(engineLock_);
    std::optional<Options> cache;
    {
        const std::lock_guard stateLock(stateMutex_);
        cache = options_;
    }
    if (!cache) {
        // executablePath may store a new version and so drop the options; the list is therefore
        // saved only after it has returned.
        cache = optionsListedBy(executablePath());
        const std::lock_guard stateLock(stateMutex_);
        options_ = cache;
    }
    return cache->contains(option);
}

} // namespace ondrik
