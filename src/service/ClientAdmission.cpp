#include "service/ClientAdmission.h"

#include "platform/FlatpakInfo.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ondrik {

namespace {

constexpr std::size_t verifiedCapacity = 64;
constexpr std::string_view deletedMarker = " (deleted)";

Failure admissionError(ClientAdmissionError code, std::string message) {
    return fail(
        Error{ClientAdmission::errorDomain, static_cast<std::int64_t>(code), std::move(message)});
}

Failure noValidSignature(const std::string& reason) {
    return admissionError(ClientAdmissionError::invalidSignature,
                          "The client executable carries no valid signature: " + reason);
}

} // namespace

ClientAdmission::ClientAdmission(ClientRequirement requirement)
    : requirement_(std::move(requirement)) {}

Result<AdmittedClient> ClientAdmission::admit(int connection) {
    auto process = ClientProcess::pin(connection);
    if (!process) {
        const bool unknown =
            process.error().code == static_cast<std::int64_t>(ClientProcessError::unknownPeer);
        return admissionError(unknown ? ClientAdmissionError::unknownPeer
                                      : ClientAdmissionError::unpinnable,
                              process.error().message);
    }
    if (process->uid() != ::geteuid()) {
        return admissionError(ClientAdmissionError::anotherUser,
                              "The client runs as another user.");
    }
    const auto executable = process->openExecutable();
    if (!executable) {
        return admissionError(ClientAdmissionError::unreadableExecutable,
                              executable.error().message);
    }
    if (auto checked = checkProcess(*process, *executable); !checked) {
        return fail(checked.error());
    }
    // The signature is looked up where the client sees its executable: inside a sandbox that is
    // the sandbox's file, not whatever our own file system has at that path.
    const auto signature = process->openInRoot(executable->path + CodeSignature::signatureSuffix);
    if (!signature) {
        return noValidSignature("its signature file " + executable->path +
                                CodeSignature::signatureSuffix +
                                " is missing or unreadable in the client's file system.");
    }
    if (auto verified = verifyOnce(*executable, *signature); !verified) {
        return fail(verified.error());
    }
    if (auto same = requireSameImage(*process, *executable); !same) {
        return fail(same.error());
    }
    // Last: a recycled pid would have let /proc show another program, and a client that died
    // meanwhile (a zombie still takes signals) may have had its file rewritten under our hash.
    if (!process->stillRunning()) {
        return admissionError(ClientAdmissionError::exitedDuringAdmission,
                              "The client process exited during admission.");
    }
    return std::move(*process).admitted();
}

// The file hashed must be the one the process runs now, unchanged since it was first opened: a
// file rewritten in place keeps its inode but not its change time.
Result<void> ClientAdmission::requireSameImage(const ClientProcess& process,
                                               const ClientExecutable& executable) {
    const auto running = process.openExecutable();
    if (!running) {
        return admissionError(ClientAdmissionError::exitedDuringAdmission,
                              "The client process exited during admission.");
    }
    if (running->opened != executable.opened) {
        return admissionError(ClientAdmissionError::changedExecutable,
                              "The client executable changed during admission.");
    }
    return {};
}

Result<void> ClientAdmission::checkProcess(const ClientProcess& process,
                                           const ClientExecutable& executable) {
    if (executable.path.ends_with(deletedMarker)) {
        return admissionError(ClientAdmissionError::deletedExecutable,
                              "The client executable was deleted after it started.");
    }
    if (auto flatpak = checkFlatpak(process); !flatpak) {
        return flatpak;
    }
    if (requirement_.admitTracedClients) {
        return {};
    }
    // A tracer can drive the admitted process, so it would be the tracer we answer.
    const std::optional<pid_t> tracer = process.tracer();
    if (!tracer) {
        return admissionError(ClientAdmissionError::tracedClient,
                              "Whether the client is traced could not be read.");
    }
    if (*tracer != 0) {
        return admissionError(ClientAdmissionError::tracedClient,
                              "The client is traced by process " + std::to_string(*tracer) + ".");
    }
    return {};
}

// As the desktop portals do: a root holding /.flatpak-info is a Flatpak sandbox, and that
// file, which the app cannot write, says which application it is.
Result<void> ClientAdmission::checkFlatpak(const ClientProcess& process) const {
    const auto text =
        process.readInRoot(std::string("/") + FlatpakInfo::fileName, FlatpakInfo::maximumSize);
    if (!text && text.error().domain == "POSIX" && text.error().code == ENOENT) {
        return {};
    }
    if (!text) {
        return admissionError(ClientAdmissionError::unreadableFlatpakInfo,
                              "The client's /.flatpak-info could not be read: " +
                                  text.error().message);
    }
    const auto name = FlatpakInfo::applicationName(*text);
    if (!name) {
        return admissionError(ClientAdmissionError::unreadableFlatpakInfo, name.error().message);
    }
    const std::string& required = requirement_.requiredFlatpakApplication();
    if (*name != required) {
        return admissionError(ClientAdmissionError::anotherFlatpakApplication,
                              "The client is the Flatpak application " + *name + ", not " +
                                  required + ".");
    }
    return {};
}

Result<void> ClientAdmission::verifyOnce(const ClientExecutable& executable,
                                         const FileDescriptor& signature) {
    const auto signatureIdentity = FileIdentity::ofOpened(signature.get());
    if (!signatureIdentity) {
        return noValidSignature("its signature file could not be read.");
    }
    const VerifiedPair pair{executable.opened, *signatureIdentity};
    if (isVerified(pair)) {
        return {};
    }
    const auto verified = CodeSignature::verifyExecutable(
        executable.descriptor.get(), signature.get(),
        executable.path + CodeSignature::signatureSuffix, requirement_);
    if (!verified) {
        return noValidSignature(verified.error().message);
    }
    rememberVerified(pair);
    return {};
}

bool ClientAdmission::isVerified(const VerifiedPair& pair) {
    const std::lock_guard lock(verifiedMutex_);
    return std::find(verified_.begin(), verified_.end(), pair) != verified_.end();
}

// Clients are few, so a full cache means churn; starting over keeps it bounded and simple.
void ClientAdmission::rememberVerified(const VerifiedPair& pair) {
    const std::lock_guard lock(verifiedMutex_);
    if (verified_.size() >= verifiedCapacity) {
        verified_.clear();
    }
    verified_.push_back(pair);
}

} // namespace ondrik
