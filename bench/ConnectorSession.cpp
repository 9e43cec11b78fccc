/*
 * Starts the benchmark host as a child process, connects one client to it and sends requests over
 * that connection. The constructor spawns the host, then polls until a connection succeeds or the
 * start limit passes; a filled client_ marks success. Requests need that client, while the memory
 * figures need only the child's process number, because they are read from its files under /proc.
 * The destructor closes the connection before it stops the child and reaps it.
 */
#include "ConnectorSession.h"

#include "platform/BundleInfo.h"
#include "service/EndpointFile.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace ondrik::bench {

namespace {

constexpr auto startLimit = std::chrono::seconds(20);
constexpr auto callLimit = std::chrono::minutes(2);

// The result points into the strings of texts, so that vector must outlive it and stay unchanged
// while it is in use.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    // posix_spawn finds the end of both lists by this null pointer: two arguments give three
    // entries.
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawnHost(std::string program, std::string accountHome, const std::string& runtime) {
    std::vector<std::string> arguments{std::move(program), std::move(accountHome)};
    // The child gets these variables alone and inherits nothing from the benchmark. The runtime
    // directory must be the one the client searches, or the two never meet.
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin",
                                         "LANG=C.UTF-8"};
    pid_t child = -1;
    const auto argv = pointersTo(arguments);
    const auto envp = pointersTo(environment);
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    return child;
}

std::string procFile(pid_t process, const char* name) {
    return "/proc/" + std::to_string(process) + "/" + name;
}

// A field of /proc/PID/status given in kB, in bytes; 0 when absent.
std::size_t statusBytes(pid_t process, std::string_view name) {
    std::ifstream status(procFile(process, "status"));
    std::string field;
    // Reads word by word, so the name must include its colon: "VmRSS: 2048 kB" yields 2097152.
    while (status >> field) {
        if (field == name) {
            std::size_t kibibytes = 0;
            status >> kibibytes;
            return kibibytes * 1024;
        }
    }
    return 0;
}

} // namespace

ConnectorSession::ConnectorSession(const std::string& hostProgram, const std::string& accountHome,
                                   const std::string& runtimeDirectory) {
    host_ = spawnHost(hostProgram, accountHome, runtimeDirectory);
    if (host_ < 0) {
        failure_ = "cannot start " + hostProgram;
        return;
    }
    const GPGConnectorClientLocation location{endpointApplicationID(BundleInfo::main()),
                                              runtimeDirectory, defaultFallbackBase()};
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto connected = GPGConnectorClient::connect(location);
        if (connected) {
            client_.emplace(std::move(*connected));
            return;
        }
        // Overwritten by each failed attempt and kept after a later success, so ready() decides,
        // not an empty text.
        failure_ = connected.error().message;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ConnectorSession::~ConnectorSession() {
    client_.reset();
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (host_ > 0) {
        kill(host_, SIGTERM);
        int status = 0;
        waitpid(host_, &status, 0);
    }
}

std::optional<GPGConnectorResponse> ConnectorSession::call(const GPGConnectorRequest& request) {
    const auto encoded = request.encode();
    if (!encoded || !client_) {
        return std::nullopt;
    }
    const auto reply = client_->perform(encoded->span(), callLimit);
    if (!reply || reply->kind != ReplyKind::response) {
        return std::nullopt;
    }
    auto response = GPGConnectorResponse::decode(reply->bytes.span());
    if (!response || !response->ok) {
        return std::nullopt;
    }
    return std::move(*response);
}

std::size_t ConnectorSession::residentPeak() const {
    return statusBytes(host_, "VmHWM:");
}

std::size_t ConnectorSession::resident() const {
    return statusBytes(host_, "VmRSS:");
}

std::size_t ConnectorSession::mappings() const {
    std::ifstream maps(procFile(host_, "maps"));
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        ++count;
    }
    return count;
}

// Writing 5 to clear_refs starts a new peak from the current resident size.
void ConnectorSession::resetResidentPeak() const {
    std::ofstream(procFile(host_, "clear_refs")) << "5";
}

} // namespace ondrik::bench
