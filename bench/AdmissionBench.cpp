// What admitting a connection costs on a machine as busy as a desktop, for a client of one
// thread and of several (every thread's tracer is read), what refusing a huge copy of the
// signed client costs, and what binding the connection to its process adds: every request is
// read with the kernel's name for its writer, so the binding costs a little per read instead of
// a walk through every process.

#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/SecureBytes.h"
#include "service/ClientAdmission.h"
#include "service/ConnectorFrameCodec.h"
#include "support/ConnectedChild.h"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ondrik::ClientAdmission;
using ondrik::ClientRequirement;
using ondrik::FileDescriptor;
using ondrik::TeamKeyPair;
using ondrik::testing::ConnectedChild;
namespace CodeSignature = ondrik::CodeSignature;

constexpr const char* identifier = "com.brisolve.ondrik";
constexpr const char* team = "Q5KW3RP9HV";
constexpr int targetProcessCount = 500;
// Besides standard input, output and error: a small process, each link one more readlink.
constexpr int extraDescriptorsPerProcess = 5;
// How long a client may take to start its threads.
constexpr int threadStartTimeoutMilliseconds = 5000;
constexpr int pollMilliseconds = 10;
// The admitted clients of one and of several threads, and the enlarged copy.
constexpr int clientCount = 3;
constexpr int threadedClientThreads = 8;
// Far larger than any real client, and sparse, so that only reading it costs.
constexpr std::uintmax_t enlargedSize = std::uintmax_t{1} << 30;
// Makes the benchmark's own executable a client that runs threads until it is killed.
constexpr std::string_view clientFlag = "--as-signed-client";

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryPtr = std::unique_ptr<DIR, DirectoryClose>;

bool isNumber(const char* name) {
    return name[0] != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// What the binding's walk meets: processes, those of our user, and their descriptors.
struct ProcessCensus {
    int processes = 0;
    int userProcesses = 0;
    int userDescriptors = 0;
};

// Descriptors in a process's fd directory, threads in its task directory.
int numberedEntries(const std::string& directory) {
    const DirectoryPtr table(::opendir(directory.c_str()));
    int count = 0;
    while (const dirent* entry = table ? ::readdir(table.get()) : nullptr) {
        count += isNumber(entry->d_name) ? 1 : 0;
    }
    return count;
}

ProcessCensus takeCensus() {
    ProcessCensus census;
    const DirectoryPtr proc(::opendir("/proc"));
    while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        ++census.processes;
        struct stat process = {};
        if (::fstatat(::dirfd(proc.get()), entry->d_name, &process, 0) == 0 &&
            process.st_uid == ::geteuid()) {
            ++census.userProcesses;
            census.userDescriptors +=
                numberedEntries("/proc/" + std::string(entry->d_name) + "/fd");
        }
    }
    return census;
}

// A forked child must not outlive the benchmark, even one killed or crashed: the kernel kills
// it when we go. Checking the parent closes the gap of a parent gone before the request.
bool dieWithParent(pid_t parent) {
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

void killAndReap(const std::vector<pid_t>& children) {
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Blocked children that stand in for the rest of a desktop's processes.
class ProcessCrowd {
public:
    ProcessCrowd() = default;
    ~ProcessCrowd() { killAndReap(children_); }
    ProcessCrowd(const ProcessCrowd&) = delete;
    ProcessCrowd& operator=(const ProcessCrowd&) = delete;

    // Fewer start when the system refuses a fork; the census says how many run.
    void grow(int count) {
        // Reserved first, so that recording a started child cannot throw and lose it.
        children_.reserve(children_.size() + static_cast<std::size_t>(std::max(count, 0)));
        const pid_t parent = ::getpid();
        for (int index = 0; index < count; ++index) {
            const pid_t child = ::fork();
            if (child < 0) {
                return;
            }
            if (child == 0) {
                if (dieWithParent(parent)) {
                    for (int opened = 0; opened < extraDescriptorsPerProcess; ++opened) {
                        (void)::open("/dev/null", O_RDONLY);
                    }
                    for (;;) {
                        ::pause();
                    }
                }
                ::_exit(0);
            }
            children_.push_back(child);
        }
    }

private:
    std::vector<pid_t> children_;
};

// A fresh directory under /tmp, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = "/tmp/ondrik-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The benchmark's own executable signed as the client, and beside it a sparse copy enlarged to
// 1 GiB that carries the very same signature file. An empty answer means both are in place.
std::string makePrograms(const std::filesystem::path& directory, const TeamKeyPair& keys) {
    if (directory.empty()) {
        return "no temporary directory could be made";
    }
    const std::string program = (directory / "client").string();
    const std::string enlarged = (directory / "enlarged").string();
    std::error_code error;
    if (!std::filesystem::copy_file("/proc/self/exe", program, error)) {
        return "the benchmark could not be copied: " + error.message();
    }
    if (const auto signedProgram =
            CodeSignature::signExecutable(program, identifier, team, keys.secretKey.span());
        !signedProgram) {
        return "the client could not be signed: " + signedProgram.error().message;
    }
    const std::string suffix = CodeSignature::signatureSuffix;
    std::filesystem::copy_file(program, enlarged, error);
    if (!error) {
        std::filesystem::resize_file(enlarged, enlargedSize, error);
    }
    if (!error) {
        std::filesystem::copy_file(program + suffix, enlarged + suffix, error);
    }
    return error ? "the enlarged copy could not be made: " + error.message() : "";
}

// A signed program that connected to us and then exec'd, so the accepted connection's peer is
// a separate live process, as the main application is.
class SignedClient {
public:
    // An empty answer means the client runs its threads and connection() is its accepted
    // connection.
    std::string start(const std::string& program, int threads) {
        ConnectedChild::Options options;
        options.diesWithParent = true;
        if (std::string failure =
                child_.start({program, std::string(clientFlag), std::to_string(threads)}, options);
            !failure.empty()) {
            return failure;
        }
        return awaitThreads(threads) ? "" : "the client never started its threads";
    }

    int connection() const { return child_.connection(); }
    int threads() const {
        return numberedEntries("/proc/" + std::to_string(child_.pid()) + "/task");
    }

private:
    // The client starts its threads only after exec, and a case must not time fewer.
    bool awaitThreads(int count) const {
        for (int waited = 0; waited < threadStartTimeoutMilliseconds; waited += pollMilliseconds) {
            if (threads() >= count) {
                return true;
            }
            ::poll(nullptr, 0, pollMilliseconds);
        }
        return false;
    }

    ConnectedChild child_;
};

// What the signed client runs: threads that wait until the benchmark kills it.
[[noreturn]] void runClient(int threads) {
    std::vector<std::thread> waiting;
    for (int started = 1; started < threads; ++started) {
        waiting.emplace_back([] {
            for (;;) {
                ::pause();
            }
        });
    }
    for (;;) {
        ::pause();
    }
}

// Everything the cases share. The crowd starts before the clients, so that no crowd process
// inherits a descriptor of a connection; the programs outlive the clients that run them.
struct Bench {
    TeamKeyPair keys = TeamKeyPair::generate();
    ProcessCrowd crowd;
    ScratchDirectory directory;
    SignedClient client;
    SignedClient threadedClient;
    SignedClient enlargedClient;
    std::optional<ClientAdmission> admission;

    std::string prepare() {
        const int running = takeCensus().processes;
        crowd.grow(targetProcessCount - running - clientCount);
        if (std::string failure = startClients(); !failure.empty()) {
            return failure;
        }
        admission.emplace(ClientRequirement{identifier, team, keys.publicKey});
        // Verifying the signature once is what a reconnecting client has behind it; both
        // admitted clients run the same file, so they share that verification.
        if (const auto admitted = admission->admit(client.connection()); !admitted) {
            return "the client was not admitted: " + admitted.error().message;
        }
        return "";
    }

    std::string startClients() {
        const std::filesystem::path& programs = directory.path();
        if (std::string failure = makePrograms(programs, keys); !failure.empty()) {
            return failure;
        }
        if (std::string failure = client.start((programs / "client").string(), 1);
            !failure.empty()) {
            return failure;
        }
        if (std::string failure =
                threadedClient.start((programs / "client").string(), threadedClientThreads);
            !failure.empty()) {
            return failure;
        }
        return enlargedClient.start((programs / "enlarged").string(), 1);
    }
};

void recordCensus(benchmark::State& state) {
    const ProcessCensus census = takeCensus();
    state.counters["processes"] = census.processes;
    state.counters["userProcesses"] = census.userProcesses;
    state.counters["userDescriptors"] = census.userDescriptors;
}

// Runs call every iteration; a failure ends the case with its message.
template <class Call> void measure(benchmark::State& state, const Call& call) {
    for (auto _ : state) {
        if (const auto result = call(); !result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
    }
    recordCensus(state);
}

// Set by main once the client is admitted; the cases run only after that.
Bench* prepared = nullptr;

void admitRepeatedly(benchmark::State& state, const SignedClient& client) {
    ClientAdmission& admission = *prepared->admission;
    measure(state, [&] { return admission.admit(client.connection()); });
    state.counters["clientThreads"] = client.threads();
}

void BM_Admit(benchmark::State& state) {
    admitRepeatedly(state, prepared->client);
}
BENCHMARK(BM_Admit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AdmitThreadedClient(benchmark::State& state) {
    admitRepeatedly(state, prepared->threadedClient);
}
BENCHMARK(BM_AdmitThreadedClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The enlarged copy beside the real signature must be refused every time; the label says why,
// so that a refusal for another reason shows.
void BM_RefuseEnlargedCopy(benchmark::State& state) {
    const int connection = prepared->enlargedClient.connection();
    ClientAdmission& admission = *prepared->admission;
    std::string reason;
    measure(state, [&]() -> ondrik::Result<void> {
        const auto admitted = admission.admit(connection);
        if (admitted) {
            return ondrik::fail({"AdmissionBench", 0, "the enlarged copy was admitted"});
        }
        reason = admitted.error().message;
        return {};
    });
    state.SetLabel(reason);
}
BENCHMARK(BM_RefuseEnlargedCopy)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One request frame written by a second thread and read as the listener reads it; argument 0
// says whether every read names its writer (the binding), argument 1 the body's size.
void BM_ReadRequestFrame(benchmark::State& state) {
    const bool bound = state.range(0) != 0;
    const auto size = static_cast<std::size_t>(state.range(1));
    std::array<int, 2> ends{};
    const int on = 1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const FileDescriptor server(ends[0]);
    const FileDescriptor client(ends[1]);
    if (bound && ::setsockopt(server.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        state.SkipWithError("no credentials passing");
        return;
    }
    const ondrik::SecureBytes body(std::string(size, 'x'));
    constexpr int passPidfdOption = 76;
    if (bound) {
        ::setsockopt(server.get(), SOL_SOCKET, passPidfdOption, &on, sizeof on);
    }
    const FileDescriptor self = FileDescriptor::ofProcess(::getpid());
    const ondrik::FrameTransfer::Sender bindingToSelf =
        ondrik::FrameTransfer::Sender::of(::getpid(), self.get());
    const ondrik::FrameTransfer::Sender* sender = bound ? &bindingToSelf : nullptr;
    for (auto _ : state) {
        std::thread writer([&] {
            ondrik::writeRequestFrame(client.get(), body.span(), std::chrono::seconds(10));
        });
        const auto frame = ondrik::readRequestFrame(
            server.get(), ondrik::ConnectorLimits::requestBytes, std::chrono::seconds(10), sender);
        writer.join();
        if (frame.status != ondrik::FrameReadStatus::frame) {
            state.SkipWithError("the frame was not read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadRequestFrame)
    ->ArgsProduct({{0, 1}, {1024, 1 << 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1] == clientFlag) {
        runClient(std::atoi(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv) || sodium_init() < 0) {
        return 2;
    }
    // Static, so that the children are ended also when the benchmark library calls exit().
    static Bench bench;
    if (const std::string failure = bench.prepare(); !failure.empty()) {
        std::fprintf(stderr, "admission_bench: %s\n", failure.c_str());
        return 1;
    }
    prepared = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
