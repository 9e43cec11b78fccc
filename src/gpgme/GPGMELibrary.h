#pragma once

#include "gpgme/GPGMEFunctions.h"
#include "gpgme/PathTrust.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// A place GPGME may be loaded from, with the installation roots its real path
// must lie in and who may own the files there.
struct LibraryCandidate {
    std::string path;
    std::vector<std::string> roots;
    OwnerPolicy policy = OwnerPolicy::rootOnly;
};

// One loaded GPGME library: the first trusted candidate that opens, its entry
// points, and whether it passed every availability check. A library that
// fails the checks is closed again and leaves nothing behind.
class GPGMELibrary {
public:
    // The machine's library, loaded after the process's environment was made the controlled
    // one. A program loads it once, before any other thread exists: GPGME keeps its engine
    // settings per process, and the environment is rewritten.
    static GPGMELibrary loadForThisProcess();

    static GPGMELibrary load(const std::vector<LibraryCandidate>& candidates);
    // Where GPGME is looked for, in order.
    static const std::vector<LibraryCandidate>& candidates();

    // clang-tidy 19's analyzer loses available_'s initializer through load()'s return.
    bool isAvailable() const {
        return available_; // NOLINT(clang-analyzer-core.uninitialized.UndefReturn)
    }
    const std::optional<std::string>& path() const { return path_; }
    const std::optional<std::string>& version() const { return version_; }
    const GPGMEFunctions& functions() const { return functions_; }

private:
    struct Close {
        void operator()(void* handle) const;
    };

    bool passesAvailabilityChecks();

    std::unique_ptr<void, Close> handle_;
    std::optional<std::string> path_;
    std::optional<std::string> version_;
    GPGMEFunctions functions_;
    bool available_ = false;
};

} // namespace ondrik
