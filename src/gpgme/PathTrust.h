#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// Who may own the directories and the file of an installation. besideTheProgram: root or the
// current user, whose own file may be writable by them, as the program that loads it is.
enum class OwnerPolicy { rootOnly, rootOrCurrentUser, besideTheProgram };

// What the file must be: a shared library (ET_DYN without an interpreter) or
// an executable (ET_EXEC, or a position-independent ET_DYN with one).
enum class ImageKind { sharedLibrary, executable };

namespace PathTrust {

// The real path of path when it lies inside one of roots, every directory
// from the matching root down and the file itself are safely owned and not
// writable by others, the opened file is the one that was checked, and it is
// a 64-bit x86-64 ELF image of the given kind; otherwise nullopt.
std::optional<std::string> trustedRealPath(const std::string& path,
                                           const std::vector<std::string>& roots,
                                           OwnerPolicy policy, ImageKind kind);

// Canonical absolute path of a non-empty absolute path, or nullopt.
std::optional<std::string> resolvedRealPath(const std::string& path);

// Lexical clean-up: leading "~" expanded from HOME, empty and "." components
// removed, ".." folded. Symbolic links are left alone.
std::string standardizedPath(const std::string& path);

// path equals root, or continues below it.
bool pathIsWithinRoot(const std::string& path, const std::string& root);

bool ownershipChainIsSafe(const std::string& realPath, const std::string& root, OwnerPolicy policy);

// Checks the ELF header and program headers of an open file.
bool imageMatchesKind(int descriptor, ImageKind kind);

} // namespace PathTrust
} // namespace ondrik
