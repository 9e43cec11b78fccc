/*
 * Runs the connector executable as a child process in a mount namespace of its own, with a test
 * directory in place of the account's home, and gives tests the means to talk to it, measure it
 * and stop it. Construction launches the program, waits for its endpoint file and records its
 * namespace and socket path; clients started later use that path. Stopping asks the program to end
 * and reports the processes and files that remain, where processes are recognised by sharing the
 * recorded namespace. The free functions at the end read reply lines and state the usual
 * expectations.
 */
#include "RunningConnector.h"

#include "platform/BundleInfo.h"
#include "protocol/Base64.h"
#include "service/EndpointFile.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ondrik::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Safety nets only: a connector on a loaded machine gets far longer than it needs.
constexpr auto publicationLimit = std::chrono::seconds(60);
constexpr auto stopLimit = std::chrono::seconds(60);
constexpr auto leftoverLimit = std::chrono::seconds(20);
constexpr auto pollInterval = std::chrono::milliseconds(20);

// Asks the account database and not HOME, so a changed environment does not alter which directory
// is covered. An account without an entry gives an empty string.
std::string accountHome() {
    const passwd* account = ::getpwuid(::getuid());
    return account == nullptr ? std::string() : std::string(account->pw_dir);
}

// A process may exit while its files are read, and the read then fails with ESRCH: what was read
// so far is all there is. The stream takes that failure where an iterator would throw it.
std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // For a file that could not be opened this inserts nothing and sets the fail bit of text, so
    // the result is an empty string.
    text << file.rdbuf();
    return text.str();
}

// The sources and the build stay reachable for the agent's pinentry and the sanitizers.
std::vector<std::string> keptPaths(const GnuPGTestHome& home, const TemporaryDirectory& runtime) {
    // Used both for the --keep arguments and for the names stop() leaves out of its report; the
    // two must agree, or a kept directory would be reported as a leftover.
    return {runtime.path().string(), home.home(), ONDRIK_SOURCE_DIRECTORY, ONDRIK_BUILD_DIRECTORY};
}

std::vector<std::string> programArguments(const GnuPGTestHome& home,
                                          const ConnectorSurroundings& surroundings,
                                          const TemporaryDirectory& runtime,
                                          const TemporaryDirectory& tmp) {
    // The test's GnuPG home is bound over the account's home, so the connector finds the test's
    // files at the usual place.
    std::vector<std::string> arguments{ONDRIK_PRIVATE_MOUNTS, "--bind", home.home(), accountHome()};
    for (const auto& [source, target] : surroundings.binds) {
        arguments.insert(arguments.end(), {"--bind", source, target});
    }
    // stop() later lists this same directory to find temporary files that were left.
    arguments.insert(arguments.end(), {"--tmp", tmp.path().string()});
    for (const std::string& kept : keptPaths(home, runtime)) {
        arguments.insert(arguments.end(), {"--keep", kept});
    }
    if (surroundings.readOnlyTmp) {
        arguments.emplace_back("--read-only-tmp");
    }
    if (surroundings.refuseOpenat2) {
        arguments.emplace_back("--refuse-openat2");
    }
    // The double dash ends the wrapper's own options; what follows is the command it runs.
    arguments.insert(arguments.end(), {"--", ONDRIK_CONNECTOR_EXECUTABLE, "--headless"});
    return arguments;
}

// Evaluated while program_ is being initialised, so the directory already has mode 0700 when the
// connector starts.
ChildProcess::Options programOptions(const TemporaryDirectory& runtime,
                                     const ConnectorSurroundings& surroundings) {
    ::chmod(runtime.path().c_str(), 0700);
    ChildProcess::Options options;
    options.environment = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
    options.environment.insert(options.environment.end(), surroundings.environment.begin(),
                               surroundings.environment.end());
    options.collectErrors = surroundings.collectLog;
    return options;
}

// The link text, of the form mnt:[4026531840], is the same for processes that share a namespace.
// An unreadable link, as of a process that has gone, gives an empty string.
std::string mountNamespaceOf(pid_t process) {
    std::error_code error;
    const auto link =
        std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/ns/mnt", error);
    return error ? std::string() : link.string();
}

// The kernel ends each argument with a NUL, the last one included, so the result ends with a
// space; isAgentOf relies on that when the home is the last argument.
std::string commandLineOf(const std::filesystem::path& process) {
    std::string line = readText((process / "cmdline").string());
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// A zombie has ended; only its parent's wait is missing.
bool isZombie(const std::filesystem::path& process) {
    const std::string status = readText((process / "stat").string());
    // The name stands in parentheses and may itself contain one, as in "77 (a) b) Z 1", so the
    // search runs from the end to find the bracket before the state.
    const auto end = status.rfind(')');
    return end != std::string::npos && status.compare(end, 3, ") Z") == 0;
}

bool isAgentOf(const std::string& command, const std::string& gnupgHome) {
    const std::string program = command.substr(0, command.find(' '));
    // The spaces on both sides make the home match as a whole argument: /home/a/.gnupg does not
    // match /home/a/.gnupg-test.
    return std::filesystem::path(program).filename() == "gpg-agent" &&
           command.find(" --homedir " + gnupgHome + " ") != std::string::npos;
}

struct NamespaceProcess {
    pid_t pid;
    std::string command;
};

// Live processes of the namespace but for the one excluded and the account's agent.
std::vector<NamespaceProcess> processesIn(const std::string& mountNamespace, pid_t excluded,
                                          const std::string& accountAgentHome) {
    std::vector<NamespaceProcess> found;
    std::error_code error;
    // If /proc cannot be opened, the error code overload gives an end iterator and the result is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Entries such as "self" or "meminfo" are not processes, and skipping them also keeps stoi
        // from being given text it cannot convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t process = std::stoi(name);
        // A process whose link cannot be read gives an empty text, which differs from the
        // namespace as long as callers pass a non-empty one; both callers check that.
        if (process == excluded || mountNamespaceOf(process) != mountNamespace ||
            isZombie(entry.path())) {
            continue;
        }
        std::string command = commandLineOf(entry.path());
        if (!isAgentOf(command, accountAgentHome)) {
            found.push_back({process, std::move(command)});
        }
    }
    return found;
}

std::vector<std::string> described(const std::vector<NamespaceProcess>& processes) {
    std::vector<std::string> descriptions;
    for (const auto& process : processes) {
        descriptions.push_back(std::to_string(process.pid) + " " + process.command);
    }
    return descriptions;
}

// The condition is tested first, so one that already holds costs no sleep, and it is tested once
// more after the sleep that crosses the deadline.
template <class Condition> bool waitUntil(Condition condition, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

} // namespace

// Both directories are held by shared pointers because a later connector can be built on the same
// ones; they last until the last holder is gone.
RunningConnector::RunningConnector(const GnuPGTestHome& home, ConnectorSurroundings surroundings)
    : RunningConnector(home, std::move(surroundings), std::make_shared<TemporaryDirectory>(),
                       std::make_shared<TemporaryDirectory>()) {}

// The endpoint file of a connector that was killed names its socket: the next one's is awaited.
RunningConnector::RunningConnector(const GnuPGTestHome& home, const RunningConnector& earlier)
    : RunningConnector(home, {}, earlier.withoutEndpoint(), earlier.tmp_) {}

// Called while the arguments of the delegated constructor are evaluated, so the old file is gone
// before the new process starts. A file that is already missing is no error.
std::shared_ptr<const TemporaryDirectory> RunningConnector::withoutEndpoint() const {
    std::error_code ignored;
    std::filesystem::remove(container() + "/" + endpointFileName, ignored);
    return runtime_;
}

// The initialisers read runtime_ and tmp_ because the parameters have been moved from, which
// requires those members to be declared before program_.
RunningConnector::RunningConnector(const GnuPGTestHome& home, ConnectorSurroundings surroundings,
                                   std::shared_ptr<const TemporaryDirectory> runtime,
                                   std::shared_ptr<const TemporaryDirectory> tmp)
    : runtime_(std::move(runtime)), tmp_(std::move(tmp)),
      program_(programArguments(home, surroundings, *runtime_, *tmp_),
               programOptions(*runtime_, surroundings)),
      accountAgentHome_(accountHome() + "/.gnupg") {
    for (const std::string& kept : keptPaths(home, *runtime_)) {
        // Keeps the first component below /tmp: /tmp/abc/run gives "abc/run" and so "abc", while
        // /home/x gives "../home/x" and is skipped.
        const std::filesystem::path inTmp = std::filesystem::path(kept).lexically_relative("/tmp");
        if (!inTmp.empty() && *inTmp.begin() != "..") {
            keptNames_.insert(inTmp.begin()->string());
        }
    }
    const std::string endpoint = container() + "/" + endpointFileName;
    // The wait also ends when the process does, so a connector that fails at once is reported
    // without using up the limit. That is why running() is asked again afterwards.
    const bool appeared = waitUntil([&] { return std::filesystem::exists(endpoint) || !running(); },
                                    publicationLimit);
    if (!appeared || !running()) {
        ADD_FAILURE() << "the connector published no endpoint";
        return;
    }
    // An open handle keeps the namespace in existence after its processes have ended, so its
    // number cannot pass to another namespace while processes are still being matched, and killed,
    // by it.
    namespaceHandle_ = FileDescriptor(
        ::open(("/proc/" + std::to_string(pid()) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    mountNamespace_ = mountNamespaceOf(pid());
    const auto socket = socketPathOfEndpoint(readText(endpoint), container());
    // Returning early leaves socketPath_ empty, and the return above leaves mountNamespace_ empty
    // as well; stop() and the process functions check for that.
    if (!socket) {
        ADD_FAILURE() << "unusable endpoint: " << socket.error().message;
        return;
    }
    socketPath_ = *socket;
}

// The application ID comes from this test program's bundle, so the path is right as long as the
// connector derives the same one.
std::string RunningConnector::container() const {
    return containerPath(endpointApplicationID(BundleInfo::main()), runtime_->path().string(), {});
}

ChildProcess RunningConnector::client(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {ONDRIK_FRAME_CLIENT, socketPath_});
    return ChildProcess(std::move(arguments), {});
}

ChildProcess::Options RunningConnector::commandLineOptions(bool german,
                                                           std::vector<std::string> extra) const {
    ChildProcess::Options options;
    options.collectErrors = true;
    options.environment = {"XDG_RUNTIME_DIR=" + runtimeDirectory()};
    if (german) {
        options.environment.insert(options.environment.end(), {"LANG=de_DE.UTF-8", "LANGUAGE=de"});
    }
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return options;
}

// Unlike client(), this passes no socket path; the program gets the runtime directory through its
// environment.
ChildProcess::Finished RunningConnector::runCommandLine(std::vector<std::string> arguments,
                                                        bool german) const {
    arguments.insert(arguments.begin(), ONDRIK_CLIENT_PROGRAM);
    return ChildProcess(std::move(arguments), commandLineOptions(german)).wait();
}

// Takes the first line printed. Output without a newline is used whole, and anything but a
// response line becomes a null value.
nlohmann::json RunningConnector::call(const std::string& request) const {
    auto answered = client({"call", request}).wait();
    return replyOfLine(answered.output.substr(0, answered.output.find('\n')));
}

// From the process's own counters (utime and stime), which keep the time of threads that ended.
std::chrono::nanoseconds RunningConnector::cpuTime() const {
    const std::string stat = readText("/proc/" + std::to_string(pid()) + "/stat");
    // The fields are counted from behind the name, which may contain spaces. State is then index
    // 0, utime 14 - 3 = 11 and stime 12, so at least 13 values are needed.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                    std::istream_iterator<std::string>()};
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    constexpr std::size_t utime = 14 - 3;
    if (values.size() <= utime + 1) {
        return std::chrono::nanoseconds{0};
    }
    const long long ticks = std::stoll(values[utime]) + std::stoll(values[utime + 1]);
    // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second give
    // 2.5 s.
    return std::chrono::nanoseconds(ticks * 1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

// The field is given in kB, so "VmHWM: 5120 kB" yields 5242880 bytes. The 6 skips the label, and
// strtoull skips the blanks after it. Without the field the result is 0.
std::size_t RunningConnector::peakMemory() const {
    const std::string status = readText("/proc/" + std::to_string(pid()) + "/status");
    const auto field = status.find("VmHWM:");
    return field == std::string::npos
               ? 0
               : std::size_t{1024} * std::strtoull(status.c_str() + field + 6, nullptr, 10);
}

// The wrapper is run a second time to enter the connector's namespace, so the mount appears there
// while the connector is running.
bool RunningConnector::bindInside(const std::string& source, const std::string& target) const {
    ChildProcess binding(
        {ONDRIK_PRIVATE_MOUNTS, "--enter", std::to_string(pid()), "--bind", source, target}, {});
    return binding.wait().exitStatus == 0;
}

// A connector killed this way cannot end what it started, so its remaining processes are ended
// too. After stop() the program is no longer running and the sweep alone is repeated.
RunningConnector::~RunningConnector() {
    if (running()) {
        program_.signal(SIGKILL);
    }
    endLeftoverProcesses();
}

std::vector<std::string> RunningConnector::startedProcesses() const {
    if (mountNamespace_.empty()) {
        return {};
    }
    return described(processesIn(mountNamespace_, pid(), accountAgentHome_));
}

void RunningConnector::endLeftoverProcesses() const {
    // Essential before killing: an empty namespace would equal the empty text that
    // mountNamespaceOf gives for processes it cannot read, and those would be killed.
    if (mountNamespace_.empty()) {
        return;
    }
    for (const auto& process : processesIn(mountNamespace_, pid(), accountAgentHome_)) {
        ::kill(process.pid, SIGKILL);
    }
}

// The order matters: the exit is awaited first, then the processes are listed before they are
// killed, and the files are looked at last, when nothing is left to remove or create them.
ConnectorLeftovers RunningConnector::stop() {
    ConnectorLeftovers leftovers;
    program_.signal(SIGTERM);
    if (!program_.exitsWithin(stopLimit)) {
        ADD_FAILURE() << "the connector did not stop within " << stopLimit.count() << " s";
        program_.signal(SIGKILL);
    }
    leftovers.exitStatus = program_.wait().exitStatus;
    // What the connector only asked to end gets a moment to be gone.
    waitUntil([&] { return startedProcesses().empty(); }, leftoverLimit);
    leftovers.processes = startedProcesses();
    endLeftoverProcesses();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_->path(), error)) {
        // Names that the wrapper was told to keep belong to the setup and are not the connector's
        // leftovers.
        if (!keptNames_.contains(entry.path().filename().string())) {
            leftovers.temporaryFiles.push_back(entry.path().filename().string());
        }
    }
    leftovers.endpointFile = std::filesystem::exists(container() + "/" + endpointFileName);
    // symlink_status also notices a link whose target is gone. The path is empty if the
    // constructor gave up early.
    leftovers.socketFile = !socketPath_.empty() &&
                           std::filesystem::exists(std::filesystem::symlink_status(socketPath_));
    return leftovers;
}

std::string base64(std::string_view bytes) {
    SecureBytes encoded;
    // The temporary SecureBytes lives until the end of this statement, so its span stays valid for
    // the whole call.
    Base64::appendEncoded(SecureBytes(bytes).span(), encoded);
    return std::string(encoded.view());
}

// Gives null for a line that is no response and a discarded value for malformed JSON; neither is
// an object, so replyOk answers false for both.
nlohmann::json replyOfLine(const std::string& line) {
    if (!line.starts_with("1 ")) {
        return nullptr;
    }
    return nlohmann::json::parse(line.substr(2), nullptr, false);
}

bool replyOk(const nlohmann::json& reply) {
    return reply.is_object() && reply.value("ok", false);
}

// Gives readable text in each case: an answer without "ok" is treated as no failure, and an error
// that is not a string is shown by dumping the whole reply.
std::string replyError(const nlohmann::json& reply) {
    if (!reply.is_object() || reply.value("ok", true) || !reply.contains("error")) {
        return "(no failure) " + reply.dump();
    }
    return reply["error"].is_string() ? reply["error"].get<std::string>() : reply.dump();
}

nlohmann::json expectAnswersStatus(const RunningConnector& connector) {
    EXPECT_TRUE(connector.running());
    const nlohmann::json status = connector.call(statusRequest);
    EXPECT_TRUE(replyOk(status)) << status.dump();
    return status;
}

// The lists are compared with empty ones and not by size, so a failure prints the processes or
// files that were left.
void expectStopsCleanly(RunningConnector& connector) {
    const ConnectorLeftovers left = connector.stop();
    EXPECT_EQ(left.exitStatus, 0);
    EXPECT_EQ(left.processes, std::vector<std::string>());
    EXPECT_EQ(left.temporaryFiles, std::vector<std::string>());
    EXPECT_FALSE(left.endpointFile);
    EXPECT_FALSE(left.socketFile);
}

} // namespace ondrik::testing
