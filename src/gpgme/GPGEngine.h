#pragma once

#include "gpgme/GPGMELibrary.h"
#include "platform/FileIdentity.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace ondrik {

// The gpg GPGME runs: found through GPGME, replaced by a newer trusted one where GPGME's
// first choice is too old, and trusted only while its files stay as they were checked.
class GPGEngine {
public:
    // Reads GPGME's engines and selects the gpg, when the library is available.
    explicit GPGEngine(const GPGMELibrary& library);

    // Finds and selects the engine again, for a gpg installed or removed since.
    void refresh();
    // Only while the engine is still trusted.
    std::optional<std::string> version();
    // Checked again in full whenever its files changed; nullopt when the engine is no longer
    // trusted.
    std::optional<std::string> executablePath();
    bool supportsOption(const std::string& option);

    // The real path of a gpg, gpg2 or gpgsm in a trusted installation.
    static std::optional<std::string> trustedExecutablePath(const std::string& path);
    // What the trusted program at path answers to --version, within a time limit.
    static std::optional<std::string> versionAtPath(const std::string& path);

private:
    // The engine GPGME runs, as last probed.
    struct Probed {
        std::string fileName; // as GPGME runs it
        std::optional<std::string> realPath;
        std::optional<std::string> version; // set only for a trusted engine that answered
        // Of every file the trust check covered, taken before it; nullopt when the files
        // changed while they were checked, so that the next call checks them again.
        std::optional<FileSetIdentity> identity;
    };
    using Options = std::set<std::string, std::less<>>;

    Probed probe(const std::string& fileName);
    std::optional<std::string> checkedVersionAt(const std::string& path);
    bool mayBeRead();
    void detect();
    void configure();
    std::optional<Probed> stored();
    std::optional<std::string> storedVersion();
    void store(std::optional<Probed> engine);

    const GPGMELibrary& library_;
    // Refresh and the option probe never interleave.
    std::mutex engineLock_;
    // One probe of a changed engine at a time.
    std::mutex probeLock_;
    // The fields below, read by any thread.
    std::mutex stateMutex_;
    std::optional<Probed> probed_;
    std::optional<Options> options_;
    // Programs that did not tell their version, by path, with the files their check covered.
    std::map<std::string, FileSetIdentity> silent_;
    // Set once GPGME has read its engines, while constructing or under engineLock_: it asks
    // each for its version then, without a time limit, and never again.
    bool gpgmeHasReadEngines_ = false;
};

} // namespace ondrik
