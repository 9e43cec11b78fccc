/*
 * Runs the built connector as a real process and judges it by its exit status, its output and the
 * files it leaves. The modes that end by themselves go through runConnector, which supplies
 * standard input and gathers both output streams. The serving mode runs as a ChildProcess with a
 * runtime directory of its own: the test waits for the endpoint file, takes the socket path from
 * its contents, calls through the frame client and ends the connector with a signal. The endpoint
 * must be awaited first, since the socket path is known only from it.
 */
#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "service/EndpointFile.h"
#include "service/HeadlessConnector.h"
#include "support/ChildProcess.h"
#include "support/GermanLocale.h"
#include "support/TemporaryDirectory.h"
#include "support/WaitForFile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ondrik::testing::waitForFile;

// The exit status stays -1 when the program could not be started or was ended by a signal; a
// normal exit gives 0 to 255. Standard output goes to output, standard error to diagnostics.
struct ProgramRun {
    int exitStatus = -1;
    std::string output;
    std::string diagnostics;
};

// The strings must outlive the returned pointers; added come first, so they win.
std::vector<char*> environmentWith(std::vector<std::string>& added) {
    std::vector<char*> variables;
    for (std::string& variable : added) {
        variables.push_back(variable.data());
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        variables.push_back(*variable);
    }
    // posix_spawn finds the end of the environment by this null pointer.
    variables.push_back(nullptr);
    return variables;
}

// An unnamed file for what the program writes to standard error.
int anonymousFile() {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array. Once
    // unlinked, the file lives on until its last descriptor is closed, and nothing is left in
    // /tmp.
    char path[] = "/tmp/ondrik-stderr.XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    unlink(path);
    return file;
}

std::string contentsFrom(int file) {
    std::string text;
    std::array<char, 4096> buffer{};
    // The child's standard error is a duplicate of this descriptor and shares its offset, which
    // stands at the end of what was written; without the rewind nothing would be read.
    lseek(file, 0, SEEK_SET);
    for (ssize_t count = read(file, buffer.data(), buffer.size()); count > 0;
         count = read(file, buffer.data(), buffer.size())) {
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return text;
}

// Runs the built program with input on its standard input, no shell involved, in this
// process's environment with added put first.
ProgramRun runConnector(const std::vector<std::string>& arguments, const std::string& input,
                        std::vector<std::string> added = {}) {
    // A file instead of a pipe: the whole input is there before the child starts, nobody has to
    // write while the output is read, and its end is the child's end of input.
    char inputPath[] = "/tmp/ondrik-stdin.XXXXXX";
    const int inputFile = mkstemp(inputPath);
    EXPECT_GE(inputFile, 0);
    EXPECT_EQ(write(inputFile, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The child inherits this offset, so without the rewind it would start behind the input and
    // read nothing.
    lseek(inputFile, 0, SEEK_SET);
    unlink(inputPath);

    std::array<int, 2> outputPipe{};
    // Close-on-exec keeps the pipe's own two descriptors out of the child; the copy that dup2
    // makes as its standard output does not carry the flag and stays open.
    EXPECT_EQ(pipe2(outputPipe.data(), O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputFile, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    // Standard error goes to a file because only the output pipe is drained while the child runs:
    // a second pipe could fill up and block it.
    const int errorFile = anonymousFile();
    posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);

    std::vector<std::string> argv{ONDRIK_CONNECTOR_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Pointers are taken only once argv is complete, since a later insertion could move the
    // strings. The closing null marks the end of the arguments.
    std::vector<char*> rawArguments;
    for (auto& argument : argv) {
        rawArguments.push_back(argument.data());
    }
    rawArguments.push_back(nullptr);

    pid_t child = -1;
    // The vector from environmentWith is a temporary that lasts until this call has returned, and
    // the strings it points to belong to added, which lives as long as the function.
    const int spawned = posix_spawn(&child, rawArguments[0], &actions, nullptr, rawArguments.data(),
                                    environmentWith(added).data());
    posix_spawn_file_actions_destroy(&actions);
    // Has to happen before the read loop: while this process holds a write end, read would never
    // report the end of the output.
    close(outputPipe[1]);
    close(inputFile);
    ProgramRun run;
    // posix_spawn returns its error instead of setting errno. There is no child to wait for then,
    // so only the descriptors still open are closed.
    if (spawned != 0) {
        close(outputPipe[0]);
        close(errorFile);
        ADD_FAILURE() << "could not start the connector";
        return run;
    }
    std::array<char, 4096> buffer{};
    // Drained to the end before waitpid. The other way round, a child with more output than the
    // pipe holds would block in its write and never exit.
    for (ssize_t count = read(outputPipe[0], buffer.data(), buffer.size()); count > 0;
         count = read(outputPipe[0], buffer.data(), buffer.size())) {
        run.output.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(outputPipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after waitpid, when the child has written all it is going to.
    run.diagnostics = contentsFrom(errorFile);
    close(errorFile);
    return run;
}

// Takes what stands between the first ") " and the end of the first line. In "gpg (GnuPG) 2.4.4\n"
// the match is at 10 and the newline at 17, so five characters from 12 on give "2.4.4". Without a
// match, as when gpg could not be run, there is no version.
std::optional<std::string> systemGnuPGVersion() {
    const auto run = [] {
        std::FILE* pipe = popen("/usr/bin/gpg --version", "r");
        std::string text;
        if (pipe == nullptr) {
            return text;
        }
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            text += buffer.data();
        }
        pclose(pipe);
        return text;
    }();
    const auto start = run.find(") ");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    return run.substr(start + 2, run.find('\n') - start - 2);
}

TEST(ConnectorProgramTest, StdioModeAnswersStatusFromTheMachinesGnuPG) {
    // Two requests in one run, one per line: the second has an unsupported version and must get an
    // error reply of its own, while the program still ends with 0.
    const auto run =
        runConnector({"--stdio"}, "{\"protocolVersion\":2,\"operation\":\"status\"}\n"
                                  "{\"protocolVersion\":7,\"operation\":\"status\"}\n");
    EXPECT_EQ(run.exitStatus, 0);
    const auto newline = run.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const auto status = nlohmann::json::parse(run.output.substr(0, newline));
    ASSERT_EQ(status["ok"], true) << status.dump();
    // The fallback makes a machine whose gpg gives no version fail this comparison instead of
    // throwing on an empty optional.
    EXPECT_EQ(status["gpgVersion"], systemGnuPGVersion().value_or("?"));
    EXPECT_TRUE(status["gpgmeVersion"].is_string());
    // Each of these must be present, but further capabilities do not fail the test.
    for (const char* base :
         {"decrypt", "encrypt", "export-public-key", "find-key", "import-public-key",
          "lifecycle-confirmation", "list-keys", "sign", "status", "verify"}) {
        EXPECT_NE(std::ranges::find(status["capabilities"], base), status["capabilities"].end())
            << base;
    }
    EXPECT_TRUE(status["lifecycleCapabilities"].is_object());
    EXPECT_EQ(status["privateKeyLifecyclePolicy"], "connector-confirmed-v2");
    // Compared as JSON values, so the order of keys and the spacing do not matter, but a missing,
    // extra or different field does. Parsing all that follows the first line also fails if a third
    // reply is there.
    EXPECT_EQ(nlohmann::json::parse(run.output.substr(newline + 1)), nlohmann::json::parse(R"({
        "protocolVersion":2,"minimumProtocolVersion":1,"maximumProtocolVersion":2,"ok":false,
        "error":"Ondrik and the GPG Connector use incompatible protocol versions.",
        "errorCode":"connector.error.protocol_mismatch"})"));
}

TEST(ConnectorProgramTest, HeadlessModeServesASignedClientUntilAStopSignalThenWithdraws) {
    for (const int stopSignal : {SIGTERM, SIGINT, SIGHUP}) {
        // A new directory for each signal, so that files left by one round cannot pass for those
        // of the next.
        const ondrik::testing::TemporaryDirectory runtime;
        ::chmod(runtime.path().c_str(), 0700);
        ondrik::testing::ChildProcess::Options options;
        options.environment = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
        ondrik::testing::ChildProcess connector({ONDRIK_CONNECTOR_EXECUTABLE, "--headless"},
                                                options);
        // Worked out from the same runtime directory the child got in its environment; if the two
        // differed, the wait below would look in the wrong place.
        const std::string container = ondrik::containerPath(
            ondrik::endpointApplicationID(ondrik::BundleInfo::main()), runtime.path().string(), {});
        const std::string endpoint = container + "/" + ondrik::endpointFileName;
        const auto published = waitForFile(endpoint);
        ASSERT_TRUE(published) << "no endpoint after start";
        const auto socket = ondrik::socketPathOfEndpoint(*published, container);
        ASSERT_TRUE(socket) << *published;

        ondrik::testing::ChildProcess client(
            {ONDRIK_FRAME_CLIENT, *socket, "call", R"({"protocolVersion":2,"operation":"status"})"},
            {});
        const auto answered = client.wait();
        ASSERT_EQ(answered.exitStatus, 0);
        ASSERT_TRUE(answered.output.starts_with("1 ")) << answered.output;
        // The JSON reply starts after the two characters checked above.
        EXPECT_EQ(nlohmann::json::parse(answered.output.substr(2))["ok"], true);

        connector.signal(stopSignal);
        // The files are looked for only after the exit, since the connector withdraws them on its
        // way out.
        EXPECT_EQ(connector.wait().exitStatus, 0) << stopSignal;
        EXPECT_FALSE(std::filesystem::exists(endpoint)) << stopSignal;
        EXPECT_FALSE(std::filesystem::exists(*socket)) << stopSignal;
    }
}

// Where no system log listens (this container, minimal systems), the reason a client was
// refused still reaches the user, and a client's file name cannot forge a line of its own.
TEST(ConnectorProgramTest, WithoutASystemLogARefusalIsOneLineOnStandardError) {
    if (ondrik::Log::acceptsLogLines("/dev/log")) {
        GTEST_SKIP() << "a system log listens on this machine";
    }
    const ondrik::testing::TemporaryDirectory runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ondrik::testing::ChildProcess::Options options;
    options.environment = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
    options.collectErrors = true;
    ondrik::testing::ChildProcess connector({ONDRIK_CONNECTOR_EXECUTABLE, "--headless"}, options);
    const std::string container = ondrik::containerPath(
        ondrik::endpointApplicationID(ondrik::BundleInfo::main()), runtime.path().string(), {});
    const auto published = waitForFile(container + "/" + ondrik::endpointFileName);
    ASSERT_TRUE(published) << "no endpoint after start";
    const auto socket = ondrik::socketPathOfEndpoint(*published, container);
    ASSERT_TRUE(socket) << *published;

    const ondrik::testing::TemporaryDirectory programs;
    // A newline is legal in a Linux file name. Written out raw, this one would begin a line with
    // "[channel] Admitted", which is what the loop below rejects. Only the program is copied, with
    // no signature beside it, so the client has to be refused.
    const std::string unsignedClient = programs.path() / "client\n[channel] Admitted";
    std::filesystem::copy_file(ONDRIK_FRAME_CLIENT, unsignedClient);
    ondrik::testing::ChildProcess refused({unsignedClient, *socket, "call", "{}"}, {});
    EXPECT_NE(refused.wait().exitStatus, 0);

    std::string refusal;
    // Other lines may come first, so reading goes on until the refusal or until 20 seconds bring
    // no line. In that case refusal stays empty and the check after the loop fails.
    for (auto line = connector.readLine(std::chrono::seconds(20)); line;
         line = connector.readLine(std::chrono::seconds(20))) {
        EXPECT_FALSE(line->starts_with("[channel] Admitted")) << *line;
        if (line->starts_with("[channel] Refused a client")) {
            refusal = *line;
            break;
        }
    }
    // The newline has to show as a backslash and an n, within one line that also names the
    // signature file looked for.
    EXPECT_NE(refusal.find("client\\n[channel] Admitted.ondrik-signature"), std::string::npos)
        << refusal;
    connector.signal(SIGTERM);
    EXPECT_EQ(connector.wait().exitStatus, 0);
}

// Gives the client's output as it stands, prefix included, and leaves its exit status aside: the
// callers tell an answer by the leading "1 ".
std::string statusReplyThrough(const std::string& socket) {
    ondrik::testing::ChildProcess client(
        {ONDRIK_FRAME_CLIENT, socket, "call", R"({"protocolVersion":2,"operation":"status"})"}, {});
    return client.wait().output;
}

// One serving connector per user: a second start leaves the first as it is, with the status the
// unit counts as no failure, and a lock left by a killed connector does not count.
TEST(ConnectorProgramTest, ASecondServingConnectorExitsNamingTheFirst) {
    const ondrik::testing::TemporaryDirectory runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ondrik::testing::ChildProcess::Options options;
    options.environment = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
    options.collectErrors = true;
    const std::string container = ondrik::containerPath(
        ondrik::endpointApplicationID(ondrik::BundleInfo::main()), runtime.path().string(), {});
    const std::string endpoint = container + "/" + ondrik::endpointFileName;

    ondrik::testing::ChildProcess first({ONDRIK_CONNECTOR_EXECUTABLE, "--headless"}, options);
    const auto published = waitForFile(endpoint);
    ASSERT_TRUE(published) << "no endpoint after start";
    const auto socket = ondrik::socketPathOfEndpoint(*published, container);
    ASSERT_TRUE(socket) << *published;
    ASSERT_TRUE(statusReplyThrough(*socket).starts_with("1 "));

    ondrik::testing::ChildProcess second({ONDRIK_CONNECTOR_EXECUTABLE, "--headless"}, options);
    // Checked before wait, which would have no end to wait for if the second connector went on
    // serving.
    ASSERT_TRUE(second.exitsWithin(std::chrono::seconds(10)));
    const auto refused = second.wait();
    EXPECT_EQ(refused.exitStatus, ondrik::servedElsewhereExitStatus);
    EXPECT_NE(refused.output.find("The GPG Connector already runs for this user (pid " +
                                  std::to_string(first.pid()) + ", headless). Stop it with kill " +
                                  std::to_string(first.pid())),
              std::string::npos)
        << refused.output;
    // Same contents as before, so the second start did not replace the first one's endpoint, and
    // the old socket still answers.
    EXPECT_EQ(waitForFile(endpoint), published);
    EXPECT_TRUE(statusReplyThrough(*socket).starts_with("1 "));

    // SIGKILL cannot be handled, so the first connector gets no chance to withdraw its endpoint
    // file or tidy up its lock. Waiting for it makes sure it is gone before the third starts.
    first.signal(SIGKILL);
    first.wait();
    ondrik::testing::ChildProcess third({ONDRIK_CONNECTOR_EXECUTABLE, "--headless"}, options);
    bool republished = false;
    // The killed connector's endpoint file may still be there, so finding one proves nothing: only
    // contents that differ from the first count. 500 tries with 20 ms between them allow at least
    // ten seconds.
    for (int attempt = 0; attempt < 500 && !republished; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto current = waitForFile(endpoint);
        republished = current && current != published;
    }
    EXPECT_TRUE(republished) << "a lock left by a killed connector blocked the next";
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait().exitStatus, 0);
}

TEST(ConnectorProgramTest, ABuildWithoutUpdateSettingsNamesTheDownloadPageOffline) {
    const auto run = runConnector({"--check-for-updates"}, "");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.diagnostics.find("GPGME"), std::string::npos) << run.diagnostics;
    // The whole output is compared, so any extra line fails too.
    EXPECT_EQ(run.output, "This build checks for updates by hand: https://" +
                              std::string(ONDRIK_OFFICIAL_DOWNLOAD_HOST) +
                              "/download/gpg-connector/\n");
}

TEST(ConnectorProgramTest, UnknownArgumentsAreNamedAndHelpAndVersionLoadNothing) {
    const auto bogus = runConnector({"--bogus"}, "");
    EXPECT_EQ(bogus.exitStatus, 2);
    EXPECT_TRUE(bogus.diagnostics.starts_with("ondrik-gpg-connector: unknown option --bogus.\n"
                                              "Usage: ondrik-gpg-connector "))
        << bogus.diagnostics;
    const auto two = runConnector({"--window", "--headless"}, "");
    EXPECT_EQ(two.exitStatus, 2);
    EXPECT_TRUE(two.diagnostics.starts_with("ondrik-gpg-connector: takes one option, not 2.\n"))
        << two.diagnostics;
    // Help that was asked for goes to standard output with status 0 and leaves standard error
    // empty, whereas the usage text after a wrong option is a diagnostic with status 2.
    const auto help = runConnector({"--help"}, "");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.output.starts_with("Usage: ondrik-gpg-connector ")) << help.output;
    EXPECT_EQ(help.diagnostics, "");
    const auto version = runConnector({"--version"}, "");
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_TRUE(version.output.starts_with("ondrik-gpg-connector ")) << version.output;
    EXPECT_NE(version.output.find("(build "), std::string::npos) << version.output;
    EXPECT_NE(version.output.find("\nProtocol versions 1 to 2\n"), std::string::npos)
        << version.output;
}

TEST(ConnectorProgramTest, GermanUsersReadTheCommandLineInGerman) {
    const ondrik::testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    // Put ahead of the inherited variables, so these win over a LANG or LANGUAGE already set.
    // runConnector takes its own copy, which lets both runs use the same list.
    std::vector<std::string> german{"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    const auto bogus = runConnector({"--bogus"}, "", german);
    EXPECT_EQ(bogus.exitStatus, 2) << bogus.diagnostics;
    EXPECT_TRUE(bogus.diagnostics.starts_with("ondrik-gpg-connector: unbekannte Option --bogus.\n"
                                              "Aufruf: ondrik-gpg-connector "))
        << bogus.diagnostics;
    const auto update = runConnector({"--check-for-updates"}, "", german);
    EXPECT_TRUE(update.output.starts_with("Dieser Build sucht Updates nur von Hand: "))
        << update.output;
}

} // namespace
