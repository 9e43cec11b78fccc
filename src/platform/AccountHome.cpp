/*
 * Looks up the home directory of the process's real user in the password database.
 */
#include "platform/AccountHome.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace ondrik::AccountHome {

std::optional<std::string> fromPasswordDatabase() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; that, zero or more than 1 MiB falls back to 16 KiB.
    const std::size_t size = suggested >= 1 && suggested <= 1'048'576
                                 ? static_cast<std::size_t>(suggested)
                                 : std::size_t{16'384};
    std::vector<char> scratch(size, 0);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    // pw_dir points into scratch, so the text is copied out before scratch goes.
    return std::string(found->pw_dir);
}

} // namespace ondrik::AccountHome
