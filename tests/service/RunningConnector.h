#pragma once

#include "platform/FileDescriptor.h"
#include "support/ChildProcess.h"
#include "support/GnuPGTestHome.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ondrik::testing {

// What a connector's own mount namespace changes beyond its home and its /tmp.
struct ConnectorSurroundings {
    // Source bound over target, such as a stand-in for /usr/bin/gpg.
    std::vector<std::pair<std::string, std::string>> binds;
    bool readOnlyTmp = false;
    // openat2 answered with ENOSYS, as under systemd's RestrictSUIDSGID=yes.
    bool refuseOpenat2 = false;
    // The connector's standard error, where it logs when no system log listens, is kept for
    // logLine; a test that sets this reads it, or the connector may block on a full pipe.
    bool collectLog = false;
    // Variables the connector runs with beside its runtime directory, such as a locale.
    std::vector<std::string> environment;
};

// What a stopped connector left behind.
struct ConnectorLeftovers {
    int exitStatus = -1;
    // Live processes that shared the connector's mount namespace, but for the account's own
    // agent, which a connector may start and must not end.
    std::vector<std::string> processes;
    // Whatever is in its /tmp that was not there before it started.
    std::vector<std::string> temporaryFiles;
    bool endpointFile = false;
    bool socketFile = false;
};

// The real program, headless, in a mount namespace of its own (needs root): a throw-away
// GnuPG home stands in for the account's home and a private directory for /tmp, so anything
// the connector starts or leaves behind is its own and no other test's.
class RunningConnector {
public:
    explicit RunningConnector(const GnuPGTestHome& home, ConnectorSurroundings surroundings = {});
    // The next connector, once earlier has ended: with the same runtime directory and /tmp, so
    // that it meets whatever earlier left there.
    RunningConnector(const GnuPGTestHome& home, const RunningConnector& earlier);
    // Ends whatever a failed test left running in the namespace.
    ~RunningConnector();
    RunningConnector(const RunningConnector&) = delete;
    RunningConnector& operator=(const RunningConnector&) = delete;

    // False when no endpoint appeared; every other call needs one.
    bool published() const { return !socketPath_.empty(); }
    const std::string& socketPath() const { return socketPath_; }
    std::string container() const;
    std::string runtimeDirectory() const { return runtime_->path().string(); }
    // Its /tmp as seen from outside.
    const std::filesystem::path& temporaryDirectory() const { return tmp_->path(); }
    pid_t pid() const { return program_.pid(); }
    bool running() const { return !program_.exitsWithin(std::chrono::milliseconds(0)); }

    // The signed frame client on this connector's socket.
    ChildProcess client(std::vector<std::string> arguments) const;
    // How the real command-line client runs beside this connector, its errors in its output, in
    // German when asked; extra variables come after.
    ChildProcess::Options commandLineOptions(bool german = false,
                                             std::vector<std::string> extra = {}) const;
    // The real command-line client's combined output and exit status for arguments.
    ChildProcess::Finished runCommandLine(std::vector<std::string> arguments,
                                          bool german = false) const;
    // The reply to one request, or null when none came.
    nlohmann::json call(const std::string& request) const;
    // The next line the connector logged (with collectLog); nullopt when none came in time.
    std::optional<std::string> logLine(std::chrono::milliseconds limit) {
        return program_.readLine(limit);
    }
    // CPU time all the connector's threads have had so far, in clock ticks' steps.
    std::chrono::nanoseconds cpuTime() const;
    // The most memory the connector has held at once (VmHWM).
    std::size_t peakMemory() const;
    // A bind made inside the running connector's namespace.
    bool bindInside(const std::string& source, const std::string& target) const;
    // What runs in the connector's namespace besides itself and the account's agent.
    std::vector<std::string> startedProcesses() const;

    // SIGTERM, then waits (with a safety net) for the connector and what it started to end.
    ConnectorLeftovers stop();

private:
    void endLeftoverProcesses() const;

    RunningConnector(const GnuPGTestHome& home, ConnectorSurroundings surroundings,
                     std::shared_ptr<const TemporaryDirectory> runtime,
                     std::shared_ptr<const TemporaryDirectory> tmp);

    std::shared_ptr<const TemporaryDirectory> withoutEndpoint() const;

    std::shared_ptr<const TemporaryDirectory> runtime_;
    std::shared_ptr<const TemporaryDirectory> tmp_;
    ChildProcess program_;
    std::string socketPath_;
    std::string mountNamespace_;
    // Held open so the namespace outlives the connector: a namespace that ended could lend its
    // number to another test's, whose processes would then look like this connector's.
    FileDescriptor namespaceHandle_;
    std::string accountAgentHome_;
    // The first names under /tmp of what stays reachable; not the connector's doing.
    std::set<std::string> keptNames_;
};

// The reply of a frame client's output line ("<kind> <bytes>"); null for anything else.
nlohmann::json replyOfLine(const std::string& line);
bool replyOk(const nlohmann::json& reply);
// The error a failed reply carries; "(no failure)" for anything else.
std::string replyError(const nlohmann::json& reply);

// Standard Base64, as requests carry bytes.
std::string base64(std::string_view bytes);

inline constexpr const char* statusRequest = R"({"protocolVersion":2,"operation":"status"})";
// frame-client's exit status when the connection ends without a reply.
inline constexpr int frameClientNoReply = 3;

// Status is answered with success: the connector still serves.
nlohmann::json expectAnswersStatus(const RunningConnector& connector);
// SIGTERM ends the connector with status 0, and it leaves no process, temporary file, endpoint
// or socket behind.
void expectStopsCleanly(RunningConnector& connector);

} // namespace ondrik::testing
