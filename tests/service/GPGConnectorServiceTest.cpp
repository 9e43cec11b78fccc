/*
 * Runs the connector service in this process and lets separately started client programs, or plain
 * sockets opened by the test, connect to it over its Unix socket. A fixture gives each test a
 * private runtime directory, freshly signed client copies and a stub engine, so what a client is
 * told depends on its signature, its user and its behaviour. The service has to be started before
 * a client command is built, because the socket path is read back from the endpoint file that
 * starting publishes. Verdicts come from exit statuses, printed reply lines, captured log lines
 * and the state of the files.
 */
#include "service/GPGConnectorService.h"

#include "platform/FileDescriptor.h"
#include "protocol/ConnectorError.h"
#include "service/EndpointFile.h"
#include "service/UnixSocketAddress.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TemporaryDirectory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::ChildProcess;
using testing::LogCapture;
using testing::TemporaryDirectory;

// Signing and the requirement both use these two values, so a copy matches the requirement unless
// its identifier or its key is chosen to differ.
constexpr const char* clientIdentifier = "com.brisolve.ondrik";
constexpr const char* clientTeam = "Q5KW3RP9HV";
constexpr const char* statusRequest = R"({"protocolVersion":1,"operation":"status"})";
constexpr uid_t nobody = 65534;
// Tests of refused clients expect this exit status from the client program, whereas a served
// client exits with 0.
constexpr int exitNoReply = 3;

// A file that cannot be opened gives an empty string, because the iterators then start at the end;
// a comparison fails instead of an exception being thrown.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Uses lstat so that a symbolic link reports itself and not its target. The mask drops the file
// type: 0100600 becomes 0600. If the call fails, the zeroed struct yields mode 0 next to the
// recorded failure.
mode_t modeOf(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Engine answers that take a while and note whether two ever overlap.
struct SlowEngine {
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};

    // The version callback captures this object, so it must outlive every service built on the
    // returned engine.
    ConnectorEngine engine() {
        return ConnectorEngine{
            .isGPGMEAvailable = [] { return true; },
            .gpgmeVersion = [] { return std::optional<std::string>("1.18.0"); },
            .gpgVersion =
                [this] {
                    // The pre-increment counts this call too: a call made while another still
                    // sleeps gets 2, and that is what mostAtOnce would then show.
                    const int now = ++running;
                    mostAtOnce = std::max(mostAtOnce.load(), now);
                    // Holding the call open for 150 ms gives a second request time to arrive, so
                    // that a missing queue would show up as an overlap.
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    --running;
                    return std::optional<std::string>("2.2.40");
                },
            .refreshEngineStatus = [] {},
            .gnupg = nullptr,
        };
    }
};

// Fields not set here keep their defaults. The activation test relies on the default confirmations
// object, of which it keeps a copy before the dependencies are moved into the service.
HandlerDependencies dependenciesOn(ConnectorEngine engine) {
    HandlerDependencies built;
    built.engine = std::move(engine);
    built.makeLifecycleService = [] {
        return std::make_shared<const GPGSystemLifecycleService>(
            nullptr, GPGConnectorLifecycleCapabilities{},
            [] { return std::chrono::system_clock::now(); });
    };
    built.bundle = BundleInfo();
    return built;
}

// Copies of the test client, each signed (or not) in its own way.
class Clients {
public:
    // The directory and the copies get mode 0755 because one test runs a client as another user,
    // who must be able to reach and execute its copy.
    Clients() {
        ::chmod(directory_.path().c_str(), 0755);
        add("signed", identity(clientIdentifier, team_));
        add("unsigned", std::nullopt);
        // Claims the right identifier and team, so the key that made the signature is all that
        // sets it apart from the admitted copy.
        add("other-team-key", identity(clientIdentifier, otherTeam_));
        add("other-identifier", identity("com.example.other", team_));
        add("modified", identity(clientIdentifier, team_));
        // The bytes are appended after signing, so the signature is genuine but the file is no
        // longer the one that was signed. Appending before the signature was made would yield a
        // properly signed client.
        std::ofstream(directory_ / "modified", std::ios::binary | std::ios::app) << "tail";
    }

    // Holds the public half of the key pair generated for this object, so copies signed for one
    // fixture do not satisfy the requirement of another.
    ClientRequirement requirement() const {
        return ClientRequirement{clientIdentifier, clientTeam, team_.publicKey};
    }
    std::string path(const std::string& name) const { return directory_ / name; }

private:
    struct Identity {
        std::string identifier;
        // Points into the owning Clients object and is used during its construction alone, so the
        // key pair is not copied.
        const TeamKeyPair* keys;
    };
    static Identity identity(const char* identifier, const TeamKeyPair& keys) {
        return {identifier, &keys};
    }

    // Without a signer the copy stays as it was built. The names must differ, since copy_file
    // reports an error when its target exists. The function returns void because ASSERT_TRUE can
    // be used in no other kind.
    void add(const std::string& name, const std::optional<Identity>& signer) {
        const std::string copy = directory_ / name;
        std::filesystem::copy_file(ONDRIK_FRAME_CLIENT, copy);
        ::chmod(copy.c_str(), 0755);
        if (signer) {
            const auto signedCopy = CodeSignature::signExecutable(
                copy, signer->identifier, clientTeam, signer->keys->secretKey.span());
            ASSERT_TRUE(signedCopy) << signedCopy.error().message;
        }
    }

    TemporaryDirectory directory_;
    // Both key pairs are initialised before the constructor body runs, which signs with them.
    TeamKeyPair team_ = TeamKeyPair::generate();
    TeamKeyPair otherTeam_ = TeamKeyPair::generate();
};

// GoogleTest constructs the fixture anew for each test, so directories, keys and the overlap
// counter are not carried from one test to the next.
class ServiceTest : public ::testing::Test {
protected:
    // A runtime directory open to others makes start fail, as the test with mode 0755 below shows.
    ServiceTest() { ::chmod(runtime_.path().c_str(), 0700); }

    std::unique_ptr<GPGConnectorService> makeService(ConnectorEngine engine) {
        GPGConnectorServiceSettings settings;
        settings.runtimeDirectory = runtime_.path().string();
        // Other tests are sized by these limits: they open 16, 40 or 50 connections to exceed the
        // cap of 8, and the short stall timeout keeps the wait for a stalled client brief. Raising
        // the cap means raising those counts too.
        settings.limits = ConnectionLimits{.maximumConnections = 8,
                                           .frameStallTimeout = std::chrono::milliseconds(300),
                                           .replyWriteTimeout = std::chrono::seconds(5)};
        return std::make_unique<GPGConnectorService>(settings, clients_.requirement(),
                                                     dependenciesOn(std::move(engine)));
    }

    // May be called again within a test: the assignment destroys the earlier service before the
    // new one starts. A failed start is recorded but does not end the test, and the service is
    // returned all the same.
    GPGConnectorService& startedService() {
        service_ = makeService(slow_.engine());
        const auto started = service_->start();
        EXPECT_TRUE(started) << started.error().message;
        return *service_;
    }

    std::string container() const {
        return containerPath(builtInApplicationID, runtime_.path().string(), {});
    }

    // Reads the endpoint file on each call, so it follows the service started last. If the file
    // names no usable path, the failure is recorded and an empty string returned.
    std::string socketPath() const {
        const auto path =
            socketPathOfEndpoint(contentsOf(container() + "/" + endpointFileName), container());
        EXPECT_TRUE(path) << path.error().message;
        return path ? *path : std::string();
    }

    // Puts the program and the socket path in front: {"call", request} becomes {program, socket,
    // "call", request}.
    std::vector<std::string> clientCommand(const std::string& client,
                                           std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {clients_.path(client), socketPath()});
        return arguments;
    }

    // Hands back the child without waiting for it, so a test can keep several clients going and
    // collect their results later.
    ChildProcess runClient(const std::string& client, std::vector<std::string> arguments,
                           ChildProcess::Options options = {}) const {
        return ChildProcess(clientCommand(client, std::move(arguments)), std::move(options));
    }

    TemporaryDirectory runtime_;
    Clients clients_;
    SlowEngine slow_;
    // Declared last and therefore destroyed first, while the engine its callbacks point to and the
    // runtime directory still exist.
    std::unique_ptr<GPGConnectorService> service_;
};

// A line is a kind, a space and a JSON text; kind 1 is a response and kind 2, checked in the
// length test, an error. Malformed JSON gives a discarded value, as exceptions are turned off for
// the parser.
nlohmann::json responseIn(const std::string& line) {
    EXPECT_TRUE(line.starts_with("1 ")) << line;
    return nlohmann::json::parse(line.substr(2), nullptr, false);
}

TEST_F(ServiceTest, OnlyAClientSignedByTheTeamAsTheMainApplicationIsAnswered) {
    startedService();
    LogCapture log;
    auto admitted = runClient("signed", {"call", statusRequest, statusRequest}).wait();
    ASSERT_EQ(admitted.exitStatus, 0) << admitted.output;
    // Two requests on one connection print two lines. The part after the first newline is the
    // second reply, and a newline at its end is whitespace to the JSON parser.
    const auto newline = admitted.output.find('\n');
    EXPECT_EQ(responseIn(admitted.output.substr(0, newline))["ok"], true) << admitted.output;
    EXPECT_EQ(responseIn(admitted.output.substr(newline + 1))["ok"], true) << admitted.output;

    for (const char* refused : {"unsigned", "other-team-key", "other-identifier", "modified"}) {
        auto run = runClient(refused, {"call", statusRequest}).wait();
        EXPECT_EQ(run.exitStatus, exitNoReply) << refused;
        EXPECT_EQ(run.output, "") << refused;
    }
    // The capture began before the admitted client ran, so exactly four lines means one for each
    // refused copy and none for the signed one.
    const auto refusals = std::ranges::count_if(log.lines(), [](const std::string& line) {
        return line.starts_with("channel: Refused a client");
    });
    EXPECT_EQ(refusals, 4);
}

TEST_F(ServiceTest, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    startedService();
    // Let the other user reach the socket, so only admission stands in its way.
    ::chmod(runtime_.path().c_str(), 0711);
    ::chmod((runtime_ / "app").c_str(), 0711);
    ::chmod(container().c_str(), 0711);
    ::chmod(socketPath().c_str(), 0666);
    LogCapture log;
    // This is the same signed copy that the previous test sees answered, so the differing user is
    // the reason left for a refusal.
    auto run = runClient("signed", {"call", statusRequest},
                         {.environment = {}, .user = nobody, .group = nobody})
                   .wait();
    EXPECT_EQ(run.exitStatus, exitNoReply) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(log.mentions("channel: Refused a client"));
}

TEST_F(ServiceTest, ARequestAnnouncingMoreThanTheLimitIsRefusedFromItsLength) {
    startedService();
    // The length announced is 96 × 1024 × 1024 + 1 = 100663297.
    auto run = runClient("signed", {"announce", "100663297"}).wait();
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // A frame of kind 2 carries the error, so the client does get a reply here and exits with 0,
    // unlike one that is refused admission.
    ASSERT_TRUE(run.output.starts_with("2 ")) << run.output;
    const auto error = nlohmann::json::parse(run.output.substr(2));
    EXPECT_EQ(error["domain"], ConnectorError::domain);
    EXPECT_EQ(error["description"], ConnectorError::requestTooLarge().description());
}

TEST_F(ServiceTest, ClientsSendingAtOnceAreAnsweredOneRequestAtATime) {
    startedService();
    // Both clients are started before either is waited for, so their four requests can meet in the
    // service.
    auto first = runClient("signed", {"call", statusRequest, statusRequest});
    auto second = runClient("signed", {"call", statusRequest, statusRequest});
    EXPECT_EQ(first.wait().exitStatus, 0);
    EXPECT_EQ(second.wait().exitStatus, 0);
    // Exactly 1 also proves that the slow callback ran at all; had it not been reached, the
    // counter would still be 0.
    EXPECT_EQ(slow_.mostAtOnce.load(), 1);
}

// True once the server has closed its end of the connection.
bool closedByServer(const FileDescriptor& socket) {
    pollfd ready{socket.get(), POLLIN, 0};
    char ignored = 0;
    // recv returns 0 for an orderly close. A byte that arrives gives 1 and a reset gives -1, and
    // both count as not closed, as does a poll that sees nothing for ten seconds.
    return ::poll(&ready, 1, 10'000) == 1 && ::recv(socket.get(), &ignored, 1, 0) == 0;
}

TEST_F(ServiceTest, StalledAndPilingUpConnectionsDoNotKeepOthersWaiting) {
    startedService();
    // More than the connection cap, held open by an unsigned process (this one).
    std::vector<FileDescriptor> unsignedConnections;
    for (int index = 0; index < 40; ++index) {
        const auto address = UnixSocketAddress::forPath(socketPath());
        FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(address && ::connect(socket.get(), address->address(), address->length()) == 0);
        // Kept in the vector because a FileDescriptor that went out of scope here would end the
        // connection from this side.
        unsignedConnections.push_back(std::move(socket));
    }
    for (const FileDescriptor& socket : unsignedConnections) {
        EXPECT_TRUE(closedByServer(socket));
    }
    // Started before the served client and waited for after it, so the call is made while the
    // stalled connection may still be open.
    auto staller = runClient("signed", {"stall"});
    auto served = runClient("signed", {"call", statusRequest}).wait();
    EXPECT_EQ(served.exitStatus, 0) << served.output;
    // The client prints this when the server ends the connection, for which makeService sets a
    // stall timeout of 300 ms.
    EXPECT_EQ(staller.wait().output, "closed\n");
}

// An unsigned process (this one) connecting as fast as it is answered, more at a time than the
// cap, so that room is made as well as clients refused.
TEST_F(ServiceTest, AConnectFloodOfRefusedClientsWritesOnlyAFewLogLines) {
    startedService();
    LogCapture log;
    const auto address = UnixSocketAddress::forPath(socketPath());
    ASSERT_TRUE(address);
    // 2000 / 50 gives 40 batches of 50 connections, each batch well over the cap of 8.
    for (int batch = 0; batch < 2000 / 50; ++batch) {
        std::vector<FileDescriptor> flood;
        for (int index = 0; index < 50; ++index) {
            FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::connect(socket.get(), address->address(), address->length()), 0);
            flood.push_back(std::move(socket));
        }
        // Waiting for the whole batch to be closed keeps this process at 50 open sockets, which
        // are released when the vector goes out of scope.
        for (const FileDescriptor& socket : flood) {
            ASSERT_TRUE(closedByServer(socket));
        }
    }
    EXPECT_TRUE(log.mentions("channel: Refused a client"));
    EXPECT_TRUE(log.mentions("channel: Closing the longest idle connections to make room"));
    // 40 lines for 2000 connections is one for every 50, so logging each refusal would overshoot
    // the bound by far.
    EXPECT_LE(log.lines().size(), 40U);
}

// Clients that are admitted and then say nothing, or stall inside a large frame, take the
// places the cap allows; the main application's next connection still gets in at once.
TEST_F(ServiceTest, ConnectionsThatNeverSpeakOrStallLeaveTheMainApplicationServedAtOnce) {
    startedService();
    std::vector<std::unique_ptr<ChildProcess>> idle;
    // Sixteen clients are twice the cap: even indexes stay silent and odd ones stall, eight of
    // each. From the ninth on, a client can get in only if room is made for it.
    for (int index = 0; index < 16; ++index) {
        const bool silent = index % 2 == 0;
        idle.push_back(std::make_unique<ChildProcess>(
            clientCommand("signed", silent
                                        ? std::vector<std::string>{"silent"}
                                        : std::vector<std::string>{"hold", "100000000", "65536"}),
            ChildProcess::Options{}));
        // Waiting for this line before starting the next client makes sure each one has got in, so
        // the places are really taken when the timing starts.
        EXPECT_EQ(idle.back()->readLine(std::chrono::seconds(20)),
                  silent ? "admitted" : "announced");
    }
    // The clock starts after the idle clients are in place; the second allowed covers launching
    // the client process as well as its exchange.
    const auto started = std::chrono::steady_clock::now();
    const auto served = runClient("signed", {"call", statusRequest}).wait();
    EXPECT_EQ(served.exitStatus, 0) << served.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// Whatever ran in the process before it exec'd the signed program may have written already;
// such bytes arrive before the ready frame and are never taken as the signed program's.
TEST_F(ServiceTest, AClientThatSpeaksBeforeItIsLetIsNotAnswered) {
    startedService();
    LogCapture log;
    const auto run = runClient("signed", {"early", statusRequest}).wait();
    EXPECT_EQ(run.exitStatus, exitNoReply) << run.output;
    EXPECT_EQ(run.output, "");
    // Asking for this message tells the closure apart from a refusal over the signature, which
    // would give the client the same exit status and empty output.
    EXPECT_TRUE(
        log.mentions("channel: Closed a connection on which the client spoke before it was let"));
}

// Each thread has its own tracer; one traced worker can drive the whole client.
TEST_F(ServiceTest, AClientWithATracedWorkerThreadIsRefused) {
    startedService();
    LogCapture log;
    ChildProcess client = runClient("signed", {"threaded", statusRequest});
    const auto thread = client.readLine(std::chrono::seconds(20));
    ASSERT_TRUE(thread && thread->starts_with("thread ")) << thread.value_or("(nothing)");
    // The line carries the worker's thread ID, so "thread 4242" gives 4242, which ptrace accepts
    // like a process ID.
    const pid_t worker = std::stoi(thread->substr(std::strlen("thread ")));
    // PTRACE_SEIZE attaches without stopping the thread, so the client can run on. It has to be in
    // place before SIGUSR1 is sent, or the service could meet a client that is not yet traced.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, worker, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(client.readLine(std::chrono::seconds(20)), "paused");
    client.signal(SIGUSR1);
    // The traced thread's end is reported to us, its tracer, before the process's.
    int status = 0;
    // __WALL waits for children of every kind, including a cloned thread that does not announce
    // its end with SIGCHLD.
    EXPECT_EQ(::waitpid(worker, &status, __WALL), worker);
    const auto run = client.wait();
    EXPECT_EQ(run.exitStatus, exitNoReply) << run.output;
    EXPECT_TRUE(log.mentions("channel: Refused a client: The client is traced by process"));
}

TEST_F(ServiceTest, TheEndpointIsPrivateWhileStartedAndGoneAfterStop) {
    GPGConnectorService& service = startedService();
    const std::string endpoint = container() + "/" + endpointFileName;
    EXPECT_EQ(service.endpointPath(), endpoint);
    EXPECT_EQ(modeOf(endpoint), 0600U);
    const std::string socket = socketPath();
    // Comparing with a fresh serialisation of the path that was read back proves that the file
    // holds nothing besides it.
    EXPECT_EQ(contentsOf(endpoint), serialisedEndpoint(socket));
    EXPECT_EQ(modeOf(socket), 0600U);
    struct stat before = {};
    ::stat(endpoint.c_str(), &before);

    // Starting a started service succeeds and must leave the published file alone. The inode is
    // compared because a file rewritten under a new name and renamed into place would have the
    // same contents.
    EXPECT_TRUE(service.start());
    struct stat after = {};
    ::stat(endpoint.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "a second start published again";

    service.stop();
    EXPECT_FALSE(std::filesystem::exists(endpoint));
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(service.endpointPath(), "");
    // Stopping twice must do no harm; getting past this call is the check.
    service.stop();
}

TEST_F(ServiceTest, AnEndpointFileReplacedOrLinkedSinceStartIsLeftInPlace) {
    // The first replacement is a different regular file moved over the path, the second a link to
    // an exact copy.
    const std::function<void(const std::string&)> replacements[] = {
        [](const std::string& endpoint) {
            std::ofstream(endpoint + ".other") << serialisedEndpoint("/elsewhere.sock");
            std::filesystem::rename(endpoint + ".other", endpoint);
        },
        [](const std::string& endpoint) {
            const std::string target = endpoint + ".target";
            // The copy has the same bytes as the published file, so contents alone would not
            // reveal that the path has become a link.
            std::filesystem::copy_file(endpoint, target);
            std::filesystem::remove(endpoint);
            std::filesystem::create_symlink(target, endpoint);
        },
    };
    for (const auto& replace : replacements) {
        GPGConnectorService& service = startedService();
        // Copied before stopping, since the service reports an empty path afterwards.
        const std::string endpoint = service.endpointPath();
        replace(endpoint);
        service.stop();
        // symlink_status looks at the link itself, so the link counts even if its target were
        // gone.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(endpoint)));
        std::filesystem::remove(endpoint);
    }
}

TEST_F(ServiceTest, AStartThatCannotPublishLeavesNothingBehind) {
    const struct {
        const char* name;
        // Each case spoils one thing, either the runtime directory or the requirement, in a setup
        // that is otherwise valid. The mode is set back to 0700 on every round because the first
        // case leaves it at 0755.
        std::function<void(GPGConnectorServiceSettings&, Result<ClientRequirement>&)> change;
        std::string messagePart;
    } cases[] = {
        {"open runtime directory",
         [this](GPGConnectorServiceSettings&, Result<ClientRequirement>&) {
             ::chmod(runtime_.path().c_str(), 0755);
         },
         ConnectorError::appGroupUnavailable().description()},
        {"no client requirement",
         [](GPGConnectorServiceSettings&, Result<ClientRequirement>& requirement) {
             // An empty bundle names no signing identifier, so the result holds an error, which
             // start is expected to report.
             requirement = ClientRequirement::fromBundle(BundleInfo());
         },
         "client signing identifier"},
    };
    for (const auto& testCase : cases) {
        ::chmod(runtime_.path().c_str(), 0700);
        GPGConnectorServiceSettings settings;
        settings.runtimeDirectory = runtime_.path().string();
        Result<ClientRequirement> requirement = clients_.requirement();
        testCase.change(settings, requirement);
        GPGConnectorService service(settings, std::move(requirement),
                                    dependenciesOn(slow_.engine()));
        const auto started = service.start();
        ASSERT_FALSE(started) << testCase.name;
        EXPECT_NE(started.error().message.find(testCase.messagePart), std::string::npos)
            << testCase.name << ": " << started.error().message;
        EXPECT_FALSE(service.isStarted());
        const std::string group =
            containerPath(settings.applicationID, settings.runtimeDirectory, settings.fallbackBase);
        // Either the folder was not created or it is empty; both mean that no socket or endpoint
        // file was left.
        EXPECT_TRUE(!std::filesystem::exists(group) || std::filesystem::is_empty(group))
            << testCase.name;
    }
}

// A key change the user may still confirm keeps an activated connector; once none waits and no
// connection came for the period, it accepts no more and the socket stays the manager's.
TEST_F(ServiceTest, AnActivatedServiceStaysWhileAConfirmationWaits) {
    // mkdir makes one level at a time, so the parent folder comes first.
    for (const std::filesystem::path& folder :
         {runtime_.path() / applicationFoldersName, std::filesystem::path(container())}) {
        ::mkdir(folder.c_str(), 0700);
    }
    const std::string activation = container() + "/" + activationSocketName;
    const auto address = UnixSocketAddress::forPath(activation);
    ASSERT_TRUE(address);
    // The test plays the socket manager here: it binds and listens itself, and the service is
    // later handed a socket that is already listening.
    FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listening.get(), address->address(), address->length()), 0);
    ASSERT_EQ(::chmod(activation.c_str(), 0600), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);

    HandlerDependencies dependencies = dependenciesOn(slow_.engine());
    // Taken before the dependencies are moved away, so that the test can issue and discard tokens
    // in the object the service consults.
    const auto confirmations = dependencies.confirmations;
    GPGConnectorServiceSettings settings;
    settings.runtimeDirectory = runtime_.path().string();
    GPGConnectorService service(settings, clients_.requirement(), std::move(dependencies));
    std::vector<FileDescriptor> handed;
    // A duplicate is handed over, so the service can close its descriptor while the test's own
    // keeps the socket listening.
    handed.emplace_back(::dup(listening.get()));
    service.handOver(std::move(handed));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.holdsActivationSocket());
    // The published endpoint must name the socket handed over and not one the service made for
    // itself.
    EXPECT_EQ(socketPath(), activation);

    GPGConnectorMutationBinding change;
    change.operation = "changeExpiration";
    const auto token = confirmations->issue(change);
    ASSERT_TRUE(token);
    const std::chrono::milliseconds period(300);
    // Twice the period, 600 ms, passes without a connection, so the waiting confirmation alone is
    // what keeps the service from retiring.
    std::this_thread::sleep_for(period * 2);
    EXPECT_TRUE(service.retireIfQuiet(period).has_value());
    confirmations->discard(token->token);
    // A value means the service stays, an empty result that it retires. The first call after the
    // discard still returns a value because the quiet period counts anew from there; after another
    // 600 ms the result is empty.
    EXPECT_TRUE(service.retireIfQuiet(period).has_value()) << "the period starts again";
    std::this_thread::sleep_for(period * 2);
    EXPECT_FALSE(service.retireIfQuiet(period).has_value());
    service.stop();
    EXPECT_TRUE(std::filesystem::exists(activation));
}

TEST_F(ServiceTest, RefreshingRedetectsTheEngineOnTheHandlersQueue) {
    GPGConnectorService& service = startedService();
    std::promise<GPGConnectorRuntimeStatus> refreshed;
    service.refreshRuntimeStatus(
        [&](GPGConnectorRuntimeStatus status) { refreshed.set_value(std::move(status)); });
    // get blocks until the callback has run, so the promise captured by reference is still alive
    // when it is set. The expected values are those of the stub engine.
    EXPECT_EQ(refreshed.get_future().get(), (GPGConnectorRuntimeStatus{true, "1.18.0", "2.2.40"}));
}

} // namespace
} // namespace ondrik
