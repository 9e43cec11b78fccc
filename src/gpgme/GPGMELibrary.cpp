/*
 * Finds, opens and checks a GPGME library at run time. The candidates are tried in order, and the
 * first one that is trusted and opens is kept; its functions are then resolved and checked. If
 * those checks fail, no further candidate is tried: the caller gets an object with its functions,
 * handle and path cleared. The process environment is put in order before any of this, because
 * GPGME's children inherit it.
 */
#include "gpgme/GPGMELibrary.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMESupport.h"
#include "gpgme/GPGVersion.h"

#include <dlfcn.h>

namespace ondrik {

using GPGMESupport::logLine;

void GPGMELibrary::Close::operator()(void* handle) const {
    dlclose(handle);
}

GPGMELibrary GPGMELibrary::loadForThisProcess() {
    GPGEnvironment::prepareProcessEnvironment();
    return load(candidates());
}

const std::vector<LibraryCandidate>& GPGMELibrary::candidates() {
    static const std::vector<LibraryCandidate> all = [] {
        // Homebrew's lib directory holds links into its Cellar, so both are accepted as roots
        // there, and the files may belong to the current user.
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
        std::vector<LibraryCandidate> named;
        // Two names over five locations make ten candidates: libgpgme.so.11 in /usr/lib comes
        // before libgpgme.so.45 in /usr/local/lib.
        for (const char* fileName : {"libgpgme.so.11", "libgpgme.so.45"}) {
            for (const auto& location : locations) {
                named.push_back({location.path + fileName, location.roots, location.policy});
            }
        }
        return named;
    }();
    return all;
}

GPGMELibrary GPGMELibrary::load(const std::vector<LibraryCandidate>& candidates) {
    GPGMELibrary library;
    for (const auto& candidate : candidates) {
        const auto realPath = PathTrust::trustedRealPath(
            candidate.path, candidate.roots, candidate.policy, ImageKind::sharedLibrary);
        if (!realPath) {
            continue;
        }
        // Opens the resolved path that was checked, not the candidate's own. RTLD_NOW makes a
        // library with unresolvable functions fail here, so the loop moves on to the next
        // candidate.
        void* handle = dlopen(realPath->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            library.handle_.reset(handle);
            library.path_ = realPath;
            logLine("Loaded a local GPGME library");
            break;
        }
    }
    if (!library.handle_) {
        logLine(std::string("GPGME library not found. Install via: sudo apt install ") +
                ONDRIK_GPGME_PACKAGE);
        return library;
    }
    library.functions_ = GPGMEFunctions::resolve(library.handle_.get());
    if (!library.passesAvailabilityChecks()) {
        logLine("Local GPGME failed integrity or compatibility checks");
        // The pointers lead into the library, so they are cleared before the handle is closed.
        library.functions_ = GPGMEFunctions();
        library.handle_.reset();
        library.path_.reset();
    }
    return library;
}

// dladdr reports the name that was given to dlopen, so it is resolved before
// it is compared: the entry point must come from the very file that was checked.
bool GPGMELibrary::passesAvailabilityChecks() {
    // Has to come first, since check_version is used below without a null test of its own.
    if (!functions_.hasRequiredEntryPoints()) {
        return false;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(functions_.check_version), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    const auto imagePath = PathTrust::resolvedRealPath(info.dli_fname);
    if (!imagePath || imagePath != path_) {
        return false;
    }
    // Passing null demands no minimum version. The call also initialises GPGME, which must happen
    // before its other functions are used.
    const char* versionText = functions_.check_version(nullptr);
    if (versionText == nullptr) {
        return false;
    }
    version_ = GPGVersion::fromText(versionText);
    if (!version_) {
        return false;
    }
    logLine("Initialized GPGME version " + *version_);
    // Set last, so an earlier return leaves the library marked unavailable.
    available_ = true;
    return true;
}

} // namespace ondrik
