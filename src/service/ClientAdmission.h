#pragma once

#include "platform/CodeSignature.h"
#include "platform/Result.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace ondrik {

enum class ClientAdmissionError : std::int64_t {
    unknownPeer = 1,
    anotherUser = 2,
    unpinnable = 3,
    unreadableExecutable = 4,
    deletedExecutable = 5,
    exitedDuringAdmission = 6,
    invalidSignature = 7,
};

// Lets a connection through only when its peer runs as our user and its running executable
// carries a valid signature of the required team.
class ClientAdmission {
public:
    static constexpr const char* errorDomain = "ClientAdmission";

    explicit ClientAdmission(ClientRequirement requirement);

    // Checked on an accepted connection before any request is read. On refusal the caller
    // closes the connection without a reply; the reason is for the [xpc] log.
    Result<void> admit(int connection);

private:
    // A rewritten or replaced file changes at least one of these, so a match means the bytes
    // hashed before are still the bytes on disk.
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t changeSeconds = 0;
        std::int64_t changeNanoseconds = 0;

        bool operator==(const FileIdentity&) const = default;
    };

    Result<void> verifyOnce(int executableDescriptor, const std::string& signaturePath);
    bool isVerified(const FileIdentity& identity);
    void rememberVerified(const FileIdentity& identity);

    ClientRequirement requirement_;
    std::mutex verifiedMutex_;
    std::vector<FileIdentity> verified_;
};

} // namespace ondrik
