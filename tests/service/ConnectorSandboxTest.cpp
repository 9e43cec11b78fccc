#include "RunningConnector.h"
#include "platform/CodeSignature.h"
#include "platform/FlatpakInfo.h"
#include "platform/Log.h"
#include "platform/TeamKeyFile.h"
#include "service/EndpointFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ondrik::testing {
namespace {

constexpr auto lineLimit = std::chrono::seconds(60);
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* clientName = "ondrik-gpg-client";

// signatureLinkedOutside: the signature beside the copy is a link to a valid one by a path that
// exists outside the sandbox only.
enum class AppBinary { signedCopy, unsignedCopy, modifiedCopy, signatureLinkedOutside };

constexpr const char* mainApplication = "com.brisolve.ondrik";
constexpr const char* otherApplication = "org.example.Other";
constexpr const char* flatpakApplicationFolders = "/run/flatpak/app";

// What Flatpak leaves a sandboxed app: its own mount and pid namespaces, /usr read-only, its
// files under /app, /.flatpak-info naming it, a private XDG_RUNTIME_DIR and, with no permission
// asked, its own folder of the runtime directory, app/<application ID>, mounted at
// /run/flatpak/app/<application ID> with app/ a link there; no other folder of the runtime
// directory.
struct SandboxSettings {
    // The app's program, signed beside itself, and its name in the sandbox's bin folder.
    std::string program = ONDRIK_CLIENT_PROGRAM;
    std::string programName = clientName;
    AppBinary binary = AppBinary::signedCopy;
    // Where the sandbox sees the app's bin folder.
    std::string binFolder = "/app/bin";
    // The text of /.flatpak-info; none makes a sandbox that is not a Flatpak.
    std::optional<std::string> flatpakInfo = flatpakInfoNaming(mainApplication);
    bool flatpakInfoIsFolder = false;
    // Whose app/<application ID> folder the sandbox gets.
    std::string ownFolder = mainApplication;

    static std::string flatpakInfoNaming(const std::string& application) {
        return "[Application]\nname=" + application +
               "\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n";
    }
};

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class FlatpakLikeSandbox {
public:
    FlatpakLikeSandbox(const RunningConnector& connector, const SandboxSettings& settings)
        : connector_(connector), settings_(settings) {
        const std::filesystem::path bin = files_.path() / "bin";
        std::filesystem::create_directories(bin);
        const std::filesystem::path client = bin / settings.programName;
        std::filesystem::copy_file(settings.program, client);
        if (settings.binary == AppBinary::modifiedCopy) {
            std::ofstream(client, std::ios::binary | std::ios::app) << 'x';
        }
        const std::string signature = settings.program + CodeSignature::signatureSuffix;
        if (settings.binary == AppBinary::signatureLinkedOutside) {
            std::filesystem::create_symlink(signature,
                                            client.string() + CodeSignature::signatureSuffix);
        } else if (settings.binary != AppBinary::unsignedCopy) {
            std::filesystem::copy_file(signature, client.string() + CodeSignature::signatureSuffix);
        }
        if (settings.flatpakInfoIsFolder) {
            std::filesystem::create_directory(files_.path() / "info");
        } else if (settings.flatpakInfo) {
            writeText(files_.path() / "info", *settings.flatpakInfo);
        }
    }

    // The client's command run in the sandbox; its standard error joins its output.
    ChildProcess run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = sandbox();
        command.insert(command.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                       settings_.binFolder + "/" + settings_.programName});
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ChildProcess(std::move(command), {});
    }

    // A shell script run in the sandbox, as the app's own code could.
    ChildProcess runScript(const std::string& script) const {
        std::vector<std::string> command = sandbox();
        command.insert(command.end(), {"/bin/sh", "-c", script + " 2>&1"});
        return ChildProcess(std::move(command), {});
    }

private:
    std::vector<std::string> sandbox() const {
        std::vector<std::string> command{bubblewrap,
                                         "--unshare-pid",
                                         "--unshare-ipc",
                                         "--die-with-parent",
                                         "--clearenv",
                                         "--ro-bind",
                                         "/usr",
                                         "/usr",
                                         "--symlink",
                                         "usr/lib",
                                         "/lib",
                                         "--symlink",
                                         "usr/lib64",
                                         "/lib64",
                                         "--symlink",
                                         "usr/bin",
                                         "/bin",
                                         "--proc",
                                         "/proc",
                                         "--dev",
                                         "/dev",
                                         "--tmpfs",
                                         "/tmp",
                                         "--ro-bind",
                                         (files_.path() / "bin").string(),
                                         settings_.binFolder};
        if (settings_.flatpakInfo || settings_.flatpakInfoIsFolder) {
            command.insert(command.end(),
                           {"--ro-bind", (files_.path() / "info").string(), "/.flatpak-info"});
        }
        const std::string runtime = connector_.runtimeDirectory();
        // As Flatpak does, the app's folder is made on the host when it is missing.
        const std::string ownFolder = runtime + "/app/" + settings_.ownFolder;
        std::filesystem::create_directories(ownFolder);
        std::filesystem::permissions(runtime + "/app", std::filesystem::perms::owner_all);
        std::filesystem::permissions(ownFolder, std::filesystem::perms::owner_all);
        // Flatpak mounts the folder under /run/flatpak/app and links app/ of the sandbox's own
        // runtime directory there.
        const std::string mounted =
            std::string(flatpakApplicationFolders) + "/" + settings_.ownFolder;
        command.insert(command.end(),
                       {"--perms", "0700", "--dir", runtime, "--dir", flatpakApplicationFolders,
                        "--bind", ownFolder, mounted, "--symlink", flatpakApplicationFolders,
                        runtime + "/app", "--setenv", "XDG_RUNTIME_DIR", runtime, "--setenv",
                        "PATH", "/usr/bin:/bin", "--"});
        return command;
    }

    const RunningConnector& connector_;
    SandboxSettings settings_;
    TemporaryDirectory files_;
};

class ConnectorSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
        ASSERT_TRUE(std::filesystem::exists(bubblewrap)) << "scripts/setup-debian.sh installs it";
    }

    GnuPGTestHome home_;
};

struct SandboxCase {
    const char* name;
    SandboxSettings settings;
    bool served;
};

std::vector<SandboxCase> sandboxCases() {
    std::vector<SandboxCase> cases;
    cases.push_back({"the signed main application", {}, true});
    SandboxSettings notFlatpak;
    notFlatpak.flatpakInfo.reset();
    cases.push_back({"a signed client in a sandbox that is not a Flatpak", notFlatpak, true});
    // Only a hand-made sandbox gives another app the main application's folder.
    SandboxSettings anotherApp;
    anotherApp.flatpakInfo = SandboxSettings::flatpakInfoNaming(otherApplication);
    cases.push_back({"another Flatpak application given the main one's folder", anotherApp, false});
    SandboxSettings unsignedApp;
    unsignedApp.binary = AppBinary::unsignedCopy;
    cases.push_back({"an unsigned binary", unsignedApp, false});
    SandboxSettings modified;
    modified.binary = AppBinary::modifiedCopy;
    cases.push_back({"a binary changed after signing", modified, false});
    // Our own file system has a valid signature at the path the sandbox shows; the sandbox not.
    SandboxSettings hostSignatureOnly;
    hostSignatureOnly.binary = AppBinary::unsignedCopy;
    hostSignatureOnly.binFolder = std::filesystem::path(ONDRIK_CLIENT_PROGRAM).parent_path();
    cases.push_back({"a signature only outside the sandbox", hostSignatureOnly, false});
    SandboxSettings linkedOut;
    linkedOut.binary = AppBinary::signatureLinkedOutside;
    cases.push_back({"a signature linked to one outside the sandbox", linkedOut, false});
    SandboxSettings malformed;
    malformed.flatpakInfo = "[Application]\nname\n";
    cases.push_back({"a malformed /.flatpak-info", malformed, false});
    SandboxSettings unreadable;
    unreadable.flatpakInfoIsFolder = true;
    cases.push_back({"a /.flatpak-info that is a folder", unreadable, false});
    return cases;
}

void expectSandboxCases(const RunningConnector& connector) {
    for (const SandboxCase& testCase : sandboxCases()) {
        SCOPED_TRACE(testCase.name);
        const FlatpakLikeSandbox sandbox(connector, testCase.settings);
        ChildProcess client = sandbox.run({"status"});
        const ChildProcess::Finished finished = client.wait();
        if (testCase.served) {
            EXPECT_EQ(finished.exitStatus, 0) << finished.output;
        } else {
            EXPECT_NE(finished.exitStatus, 0) << finished.output;
            EXPECT_NE(finished.output.find("closed the connection"), std::string::npos)
                << finished.output;
        }
    }
}

// Where a seccomp filter refuses openat2, as the user unit's does, admission walks the client's
// file system itself and must come to the same answers.
TEST_F(ConnectorSandboxTest, AFlatpakMainApplicationIsServedAndEveryImpostorRefused) {
    for (const bool refuseOpenat2 : {false, true}) {
        SCOPED_TRACE(refuseOpenat2 ? "openat2 refused" : "openat2 allowed");
        ConnectorSurroundings surroundings;
        surroundings.refuseOpenat2 = refuseOpenat2;
        RunningConnector connector(home_, surroundings);
        ASSERT_TRUE(connector.published());
        expectSandboxCases(connector);
        expectAnswersStatus(connector);
        expectStopsCleanly(connector);
    }
}

// The example main application, built from the installed files as its developers build it, does
// its everyday work from inside the sandbox, as the Flatpak'd Ondrik would.
TEST_F(ConnectorSandboxTest, TheExampleMainApplicationDoesItsEverydayWorkFromTheSandbox) {
    if (std::string_view(ONDRIK_EXAMPLE_PROGRAM).empty()) {
        GTEST_SKIP() << "a build with the maker's team key has no secret key to sign the example";
    }
    ASSERT_FALSE(home_.generateKey("Ann <ann@example.org>").empty());
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    SandboxSettings example;
    example.program = ONDRIK_EXAMPLE_PROGRAM;
    example.programName = "ondrik";
    const FlatpakLikeSandbox sandbox(connector, example);
    ChildProcess program = sandbox.run({});
    const ChildProcess::Finished finished = program.wait();
    EXPECT_EQ(finished.exitStatus, 0) << finished.output;
    EXPECT_NE(finished.output.find("Decrypted unchanged; signature good."), std::string::npos)
        << finished.output;
    expectStopsCleanly(connector);
}

// Another app's sandbox holds its own folder only: it finds no endpoint, and what it writes where
// the main application's folder would be stays in its own sandbox.
TEST_F(ConnectorSandboxTest, AnotherFlatpakAppFindsNoEndpointAndCannotReplaceIt) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    const std::string endpoint = connector.container() + "/" + endpointFileName;
    const std::string published = readText(endpoint);
    SandboxSettings other;
    other.flatpakInfo = SandboxSettings::flatpakInfoNaming(otherApplication);
    other.ownFolder = otherApplication;
    const FlatpakLikeSandbox sandbox(connector, other);

    const ChildProcess::Finished client = sandbox.run({"status"}).wait();
    EXPECT_NE(client.exitStatus, 0);
    EXPECT_NE(client.output.find("is not in this Flatpak sandbox"), std::string::npos)
        << client.output;

    const std::string impostor = connector.container() + "/gpgconnector-impostor.sock";
    sandbox
        .runScript("mkdir -p " + connector.container() + " && printf '{\"transport\":\"unix-" +
                   "stream\",\"path\":\"" + impostor +
                   "\",\"framing\":\"length-prefixed-v2\"}' > " + endpoint)
        .wait();
    EXPECT_EQ(readText(endpoint), published);
    EXPECT_FALSE(std::filesystem::exists(impostor));
    const FlatpakLikeSandbox main(connector, {});
    EXPECT_EQ(main.run({"status"}).wait().exitStatus, 0);
    expectStopsCleanly(connector);
}

// Connect, fork a helper that keeps the connection, exec a signed program in the connecting
// process: the connector is stopped meanwhile, so it meets the connection only afterwards.
TEST_F(ConnectorSandboxTest, AConnectionHandedToAnotherProcessGetsNoReply) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    ::kill(connector.pid(), SIGSTOP);
    ChildProcess walkaround({ONDRIK_WALKAROUND_CLIENT, "share", connector.socketPath(),
                             ONDRIK_FRAME_CLIENT, connector.socketPath(), "call", "pause"},
                            {});
    std::optional<std::string> line;
    while ((line = walkaround.readLine(lineLimit)) && *line != "ready") {
    }
    ::kill(connector.pid(), SIGCONT);
    ASSERT_EQ(line, "ready");
    while ((line = walkaround.readLine(lineLimit)) && *line == "paused") {
    }
    EXPECT_EQ(line, "no reply");
    walkaround.signal(SIGKILL);
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

// The admitted program is killed and an unsigned process given its very pid speaks on a copy of
// its connection kept meanwhile: the pid is the same, the process is not.
TEST_F(ConnectorSandboxTest, AProcessThatGetsTheAdmittedClientsPidGetsNoReply) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    ::kill(connector.pid(), SIGSTOP);
    ChildProcess walkaround({ONDRIK_WALKAROUND_CLIENT, "reuse", connector.socketPath(),
                             ONDRIK_FRAME_CLIENT, connector.socketPath(), "call", "pause"},
                            {});
    std::optional<std::string> line;
    while ((line = walkaround.readLine(lineLimit)) && *line != "ready") {
    }
    ::kill(connector.pid(), SIGCONT);
    ASSERT_EQ(line, "ready");
    std::vector<std::string> said;
    // A reply line starts with its kind's number.
    const auto answered = [](const std::string& text) {
        return text.starts_with("no reply") || (!text.empty() && std::isdigit(text[0]) != 0);
    };
    while ((line = walkaround.readLine(lineLimit)) && !answered(*line)) {
        said.push_back(*line);
    }
    EXPECT_NE(std::find(said.begin(), said.end(), "kept"), said.end());
    EXPECT_NE(std::find_if(said.begin(), said.end(),
                           [](const std::string& text) { return text.starts_with("reused "); }),
              said.end());
    EXPECT_EQ(line, "no reply: closed");
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

// A signed program's own writes are its requests, whatever descriptor it inherited them on: the
// connector cannot tell output it did not mean for it. Here the program means them.
TEST_F(ConnectorSandboxTest, ASignedProgramsOwnWritesOnAnInheritedConnectionAreItsRequests) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    ChildProcess::Options reportsOnErrors;
    reportsOnErrors.collectErrors = true;
    // Stopped until the exec, so the connector meets the signed program, not the one connecting.
    ::kill(connector.pid(), SIGSTOP);
    ChildProcess walkaround({ONDRIK_WALKAROUND_CLIENT, "as-output", connector.socketPath(),
                             ONDRIK_FRAME_CLIENT, "stdout", "call", statusRequest},
                            reportsOnErrors);
    const std::string image = "/proc/" + std::to_string(walkaround.pid()) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + lineLimit;
    std::error_code unread;
    while (std::filesystem::read_symlink(image, unread) != ONDRIK_FRAME_CLIENT &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(connector.pid(), SIGCONT);
    const ChildProcess::Finished finished = walkaround.wait();
    EXPECT_EQ(finished.exitStatus, 0) << finished.output;
    EXPECT_TRUE(replyOk(replyOfLine(finished.output.substr(0, finished.output.find('\n')))))
        << finished.output;
    expectStopsCleanly(connector);
}

// A whole request written by an unsigned program that then execs a signed one comes from the
// admitted pid; the connector is stopped meanwhile, so it meets the connection only after the
// exec, and the bytes still arrived before it let the client speak.
TEST_F(ConnectorSandboxTest, ARequestWrittenBeforeTheExecOfASignedProgramGetsNoReply) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    ::kill(connector.pid(), SIGSTOP);
    ChildProcess walkaround({ONDRIK_WALKAROUND_CLIENT, "write-then-exec", connector.socketPath(),
                             ONDRIK_FRAME_CLIENT, connector.socketPath(), "silent"},
                            {});
    std::optional<std::string> line;
    while ((line = walkaround.readLine(lineLimit)) && *line != "ready") {
    }
    ::kill(connector.pid(), SIGCONT);
    ASSERT_EQ(line, "ready");
    while ((line = walkaround.readLine(lineLimit)) && *line == "admitted") {
    }
    EXPECT_EQ(line, "no reply");
    walkaround.signal(SIGKILL);
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

bool opens(pid_t process, const struct stat& file) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        struct stat opened = {};
        if (::stat(entry.path().c_str(), &opened) == 0 && opened.st_dev == file.st_dev &&
            opened.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

void setLastByte(const std::string& path, char value) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(file.get(), &value, 1, std::filesystem::file_size(path) - 1), 1);
}

// An unsigned client beside a signature of the signed one, alike but for its last byte: it is
// killed once the connector has opened its image, and the file rewritten into the signed one
// while the connector is stopped; the hash then matches, but the client is a zombie.
TEST_F(ConnectorSandboxTest, AClientThatDiesDuringAdmissionIsRefusedThoughItsFileMatchesAfter) {
    if (Log::acceptsLogLines("/dev/log")) {
        GTEST_SKIP() << "a system log listens on this machine, so the refusal is not seen here";
    }
    ConnectorSurroundings logged;
    logged.collectLog = true;
    RunningConnector connector(home_, logged);
    ASSERT_TRUE(connector.published());
    const TemporaryDirectory folder;
    const std::string client = folder / "client";
    std::filesystem::copy_file(ONDRIK_FRAME_CLIENT, client);
    // Large enough that hashing it takes a moment, in which the connector is caught.
    std::filesystem::resize_file(client, std::size_t{256} << 20);
    {
        std::ofstream(client, std::ios::binary | std::ios::in | std::ios::out)
            .seekp(static_cast<std::streamoff>((std::size_t{256} << 20) - 1))
            .put('\0');
    }
    const auto team = TeamKeyFile::readSecretKey(std::string(ONDRIK_BUILD_DIRECTORY) +
                                                 "/development-team/team.secret");
    const auto requirement = ClientRequirement::fromBundle(BundleInfo::main());
    ASSERT_TRUE(team && requirement);
    ASSERT_TRUE(CodeSignature::signExecutable(client, requirement->identifier,
                                              requirement->teamIdentifier, team->span()));
    setLastByte(client, 'x');
    struct stat image = {};
    ASSERT_EQ(::stat(client.c_str(), &image), 0);

    ChildProcess unsignedClient({client, connector.socketPath(), "silent"}, {});
    const auto deadline = std::chrono::steady_clock::now() + lineLimit;
    while (!opens(connector.pid(), image) && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(connector.pid(), SIGSTOP);
    unsignedClient.signal(SIGKILL);
    EXPECT_TRUE(unsignedClient.exitsWithin(lineLimit));
    setLastByte(client, '\0');
    ::kill(connector.pid(), SIGCONT);

    std::optional<std::string> line;
    while ((line = connector.logLine(lineLimit)) &&
           !line->starts_with("[channel] Refused a client")) {
    }
    ASSERT_TRUE(line) << "no refusal logged";
    EXPECT_TRUE(line->find("exited during admission") != std::string::npos ||
                line->find("changed during admission") != std::string::npos)
        << *line;
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

TEST_F(ConnectorSandboxTest, ATracedSignedClientGetsNoReply) {
    RunningConnector connector(home_);
    ASSERT_TRUE(connector.published());
    ChildProcess traced({ONDRIK_WALKAROUND_CLIENT, "trace", ONDRIK_FRAME_CLIENT,
                         connector.socketPath(), "call", statusRequest},
                        {});
    const ChildProcess::Finished finished = traced.wait();
    EXPECT_EQ(finished.output, "");
    EXPECT_NE(finished.exitStatus, 0);
    expectAnswersStatus(connector);
    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
