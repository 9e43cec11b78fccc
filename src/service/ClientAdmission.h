#pragma once

#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIdentity.h"
#include "platform/Result.h"
#include "service/ClientProcess.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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
    unreadableFlatpakInfo = 8,
    anotherFlatpakApplication = 9,
    tracedClient = 10,
    changedExecutable = 11,
};

// Lets a connection through only when its peer runs as our user, its running executable
// carries a valid signature of the required team in the peer's own file system, a Flatpak peer
// is the required application, nothing traces any of its threads, and once the executable is
// hashed the process still runs that very file.
class ClientAdmission {
public:
    static constexpr const char* errorDomain = "ClientAdmission";

    explicit ClientAdmission(ClientRequirement requirement);

    // Checked on an accepted connection before any request is read; the admitted process is
    // the only one the caller may then read requests from, and only while it runs. On refusal
    // the caller closes the connection without a reply; the reason is for the [channel] log.
    Result<AdmittedClient> admit(int connection);

private:
    // An executable and the signature beside it, as last verified together: a rewritten or
    // replaced file changes its identity, so a match means the bytes checked are still on disk.
    struct VerifiedPair {
        FileIdentity executable;
        FileIdentity signature;

        bool operator==(const VerifiedPair&) const = default;
    };

    Result<void> checkProcess(const ClientProcess& process, const ClientExecutable& executable);
    Result<void> checkFlatpak(const ClientProcess& process) const;
    Result<void> verifyOnce(const ClientExecutable& executable, const FileDescriptor& signature);
    static Result<void> requireSameImage(const ClientProcess& process,
                                         const ClientExecutable& executable);
    bool isVerified(const VerifiedPair& pair);
    void rememberVerified(const VerifiedPair& pair);

    ClientRequirement requirement_;
    std::mutex verifiedMutex_;
    std::vector<VerifiedPair> verified_;
};

} // namespace ondrik
