#include "app/DesktopModule.h"

#include "gpgme/PathTrust.h"
#include "platform/Strings.h"

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ondrik::DesktopModule {

namespace {

// <prefix>/bin/program loads <prefix>/<libdir>/ondrik-gpg-connector/<module>, in the build tree,
// installed and relocated alike; never from a path the environment could name.
std::optional<std::filesystem::path> programFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return program.parent_path();
}

// Loading code from a file is running it: the file and every folder up to the installation's
// prefix must be as safe as the program itself.
std::optional<std::string> trustedPath(const std::filesystem::path& folder) {
    const auto prefix = PathTrust::resolvedRealPath(folder.parent_path().string());
    if (!prefix) {
        return std::nullopt;
    }
    return PathTrust::trustedRealPath((folder / ONDRIK_DESKTOP_MODULE_FROM_PROGRAM).string(),
                                      {*prefix}, OwnerPolicy::besideTheProgram,
                                      ImageKind::sharedLibrary);
}

// The entry must come from the very file that was checked. The module is never closed: Qt
// leaves threads and exit handlers behind in it.
void* entryOfTrustedModule(const std::filesystem::path& folder, const char* name) {
    const auto path = trustedPath(folder);
    void* module = path ? dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (path && module == nullptr) {
        // A module of another build, whose symbols this program lacks, fails here.
        std::fprintf(stderr, "ondrik-gpg-connector: %s\n", dlerror());
    }
    void* entry = module != nullptr ? dlsym(module, name) : nullptr;
    Dl_info info{};
    if (entry == nullptr || dladdr(entry, &info) == 0 || info.dli_fname == nullptr ||
        PathTrust::resolvedRealPath(info.dli_fname) != path) {
        return nullptr;
    }
    return entry;
}

template <class Entry> Entry* loadedEntry(const char* name) {
    const auto folder = programFolder();
    void* entry = folder ? entryOfTrustedModule(*folder, name) : nullptr;
    if (entry == nullptr) {
        const std::string expected =
            folder ? (*folder / ONDRIK_DESKTOP_MODULE_FROM_PROGRAM).lexically_normal().string()
                   : ONDRIK_DESKTOP_MODULE_FROM_PROGRAM;
        std::fprintf(stderr, "ondrik-gpg-connector: %s\n",
                     Strings::translated("The module of the window and the update check, %1, is "
                                         "missing or not safely installed.",
                                         {expected})
                         .c_str());
    }
    return reinterpret_cast<Entry*>(entry);
}

} // namespace

int runWindow(int& argc, char** argv, HandlerDependencies handler) {
    auto* const entry = loadedEntry<WindowEntry>(windowEntryName);
    return entry != nullptr ? entry(&argc, argv, &handler) : 1;
}

int checkForUpdates() {
    auto* const entry = loadedEntry<UpdateCheckEntry>(updateCheckEntryName);
    return entry != nullptr ? entry() : 1;
}

} // namespace ondrik::DesktopModule
