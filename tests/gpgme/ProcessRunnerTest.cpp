/*
 * Runs real child processes through runProcess and runProcessToEnd and checks what comes back
 * under limits, time-outs and failures. shellRequest builds small sh scripts for the tests, and
 * timedRun adds a clock where the duration tells how a run ended. To show that a child was
 * stopped, its script first writes its pid to a file, which processIsGone reads after the run.
 */
#include "gpgme/ProcessRunner.h"

#include "platform/FileDescriptor.h"
#include "support/TemporaryDirectory.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::TemporaryDirectory;

// Runs script with /bin/sh; positional arguments become $1, $2 and so on.
ProcessRequest shellRequest(const std::string& script,
                            const std::vector<std::string>& positional = {}) {
    ProcessRequest request;
    request.executable = "/bin/sh";
    // With -c, sh takes the word after the script as $0. Without the extra "sh", the first
    // positional argument would land there and the rest would move down by one.
    request.arguments = {"-c", script, "sh"};
    request.arguments.insert(request.arguments.end(), positional.begin(), positional.end());
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    request.maximumOutput = 1 << 20;
    request.timeoutSeconds = 20;
    return request;
}

// The runner reaps what it starts, so a pid it ran must no longer exist.
bool processIsGone(const std::string& pidFile) {
    std::ifstream file(pidFile);
    pid_t pid = 0;
    file >> pid;
    // Signal 0 only asks whether the pid exists; an unreaped zombie would still count as existing.
    // A missing or empty file leaves pid at 0, which must not reach kill, where 0 means our own
    // process group.
    return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Puts an empty pipe in place of our own standard input while it lives, so a
// child that inherited it would show a pipe instead of /dev/null.
class PipeOnStandardInput {
public:
    // The copy goes to descriptor 3 or above, so it can't take a standard one, and it is closed on
    // exec, so a child does not see it.
    PipeOnStandardInput() : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) {
        std::array<int, 2> ends{-1, -1};
        if (saved_.valid() && ::pipe2(ends.data(), O_CLOEXEC) == 0) {
            const FileDescriptor readEnd(ends[0]);
            const FileDescriptor writeEnd(ends[1]);
            // dup2 gives the copy on standard input no close-on-exec flag, so a child would
            // inherit it. The two original ends close at the end of this block.
            replaced_ = ::dup2(readEnd.get(), STDIN_FILENO) == STDIN_FILENO;
        }
    }
    ~PipeOnStandardInput() {
        if (replaced_) {
            ::dup2(saved_.get(), STDIN_FILENO);
        }
    }
    PipeOnStandardInput(const PipeOnStandardInput&) = delete;
    PipeOnStandardInput& operator=(const PipeOnStandardInput&) = delete;

    bool replaced() const { return replaced_; }

private:
    FileDescriptor saved_;
    bool replaced_ = false;
};

struct TimedRun {
    std::optional<SecureBytes> output;
    double seconds = 0;
};

TimedRun timedRun(const ProcessRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    TimedRun run{runProcess(request), 0};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The script gets the pid file, the number of bytes and the seconds to sleep as $1 to $3. With a
// limit of 10, ten bytes come back whole, while eleven give no output at all, not the first ten.
TEST(ProcessRunnerTest, OutputUpToTheLimitIsKeptAndOneByteMoreStopsTheChild) {
    const std::string script = R"(echo $$ > "$1"; head -c "$2" /dev/zero; exec sleep "$3")";
    for (const std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{100'000}}) {
        SCOPED_TRACE(limit);
        const TemporaryDirectory directory;
        const std::string pidFile = directory / "pid";

        auto request = shellRequest(script, {pidFile, std::to_string(limit), "0"});
        request.maximumOutput = limit;
        const auto exact = runProcess(request);
        ASSERT_TRUE(exact);
        EXPECT_EQ(exact->view(), std::string(limit, '\0'));

        request = shellRequest(script, {pidFile, std::to_string(limit + 1), "30"});
        request.maximumOutput = limit;
        const TimedRun tooLong = timedRun(request);
        EXPECT_FALSE(tooLong.output);
        // The child would sleep 30 seconds and the time-out is 20, so an end within 10 shows that
        // the surplus byte itself stopped it.
        EXPECT_LT(tooLong.seconds, request.timeoutSeconds / 2);
        EXPECT_TRUE(processIsGone(pidFile));
    }
}

TEST(ProcessRunnerTest, HangingChildIsStoppedAtTheTimeOut) {
    // Ignoring SIGTERM survives the exec, so that case needs SIGKILL; a child
    // that closed its output is still held to the time-out.
    for (const char* prefix : {"", "trap '' TERM; ", "exec >&- 2>&-; "}) {
        SCOPED_TRACE(prefix);
        const TemporaryDirectory directory;
        const std::string pidFile = directory / "pid";
        auto request =
            shellRequest(std::string(prefix) + R"(echo $$ > "$1"; exec sleep 30)", {pidFile});
        request.timeoutSeconds = 1;
        const TimedRun run = timedRun(request);
        EXPECT_FALSE(run.output);
        EXPECT_GE(run.seconds, 0.99);
        EXPECT_LT(run.seconds, 3.0);
        EXPECT_TRUE(processIsGone(pidFile));
    }
}

TEST(ProcessRunnerTest, FailedChildLosesItsOutput) {
    for (const char* script : {"echo partial; exit 3", "echo partial; kill -KILL $$"}) {
        SCOPED_TRACE(script);
        EXPECT_FALSE(runProcess(shellRequest(script)));
    }
}

TEST(ProcessRunnerTest, ChildThatClosesItsOutputEarlyIsAwaited) {
    const TimedRun run = timedRun(shellRequest("printf early; exec >&- 2>&-; sleep 0.5"));
    ASSERT_TRUE(run.output);
    EXPECT_EQ(run.output->view(), "early");
    // End of output is reached at once, so only waiting for the exit explains the half second;
    // 0.45 leaves some slack.
    EXPECT_GE(run.seconds, 0.45);
}

// gpg warns on standard error ("using insecure memory") in the middle of what it exports.
TEST(ProcessRunnerTest, StandardErrorStaysOutOfTheOutput) {
    // Unlike runProcess, runProcessToEnd hands back output and diagnostics even after exit status
    // 2 and leaves the judgement to exitedWithZero.
    const auto outcome =
        runProcessToEnd(shellRequest("printf out; printf warning >&2; printf more; exit 2"));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->exitedWithZero);
    EXPECT_EQ(outcome->output.view(), "outmore");
    EXPECT_EQ(outcome->diagnostics.view(), "warning");

    auto flood = shellRequest("head -c 11 /dev/zero >&2");
    // The limit holds for standard error as well: eleven bytes there fail the run though standard
    // output is empty.
    flood.maximumOutput = 10;
    EXPECT_FALSE(runProcessToEnd(flood));
}

TEST(ProcessRunnerTest, ArgumentsFollowTheExecutablePathUnchanged) {
    // The arguments in cmdline each end with NUL, shown here as |, so the empty one appears as ||.
    // * and $HOME stay as they are because no shell expands them.
    const std::string script = R"(tr '\000' '|' < /proc/$$/cmdline)";
    const std::vector<std::string> arguments{"a b", "", "*", "$HOME", "'q'"};
    const auto output = runProcess(shellRequest(script, arguments));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->view(), "/bin/sh|-c|" + script + "|sh|a b||*|$HOME|'q'|");
}

TEST(ProcessRunnerTest, ChildSeesExactlyTheGivenEnvironment) {
    ProcessRequest request;
    // env is run directly, since a shell could add variables of its own to the list.
    request.executable = "/usr/bin/env";
    request.environment = {{"ONDRIK_FIRST", "1"}, {"ONDRIK_SECOND", "two words"}};
    request.maximumOutput = 1024;
    request.timeoutSeconds = 20;
    const auto output = runProcess(request);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->view(), "ONDRIK_FIRST=1\nONDRIK_SECOND=two words\n");
}

TEST(ProcessRunnerTest, ChildReadsFromDevNullAndInheritsNoOtherDescriptor) {
    const PipeOnStandardInput pipeInput;
    ASSERT_TRUE(pipeInput.replaced());
    // Deliberately without O_CLOEXEC: the runner itself must keep it from the child.
    const FileDescriptor inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable.valid());
    // $$ is the shell's pid. Through /proc/self, ls would list its own descriptors, with the extra
    // one it opens to read the directory.
    const auto output = runProcess(shellRequest("readlink /proc/$$/fd/0; ls /proc/$$/fd"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->view(), "/dev/null\n0\n1\n2\n");
}

TEST(ProcessRunnerTest, UnusableExecutableGivesNothing) {
    const TemporaryDirectory directory;
    for (const std::string& executable : {std::string(), std::string("/nonexistent/ondrik-runner"),
                                          directory.path().string() + "/"}) {
        SCOPED_TRACE(executable);
        ProcessRequest request;
        request.executable = executable;
        request.maximumOutput = 1024;
        request.timeoutSeconds = 20;
        EXPECT_FALSE(runProcess(request));
    }
}

TEST(ProcessRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
    constexpr int runs = 4;
    // Sized before the threads start, so each writes its own element and nothing is reallocated.
    // The jthreads join at the end of the inner block, before the results are read.
    std::vector<std::optional<SecureBytes>> outputs(runs);
    {
        std::vector<std::jthread> threads;
        threads.reserve(runs);
        for (int index = 0; index < runs; ++index) {
            threads.emplace_back([index, &outputs] {
                // The pause between the two halves lets the runs overlap, so mixed output would
                // show, as "01" instead of "00".
                outputs[index] = runProcess(shellRequest(R"(printf "$1"; sleep 0.2; printf "$1")",
                                                         {std::to_string(index)}));
            });
        }
    }
    for (int index = 0; index < runs; ++index) {
        ASSERT_TRUE(outputs[index]);
        EXPECT_EQ(outputs[index]->view(), std::to_string(index) + std::to_string(index));
    }
}

} // namespace
} // namespace ondrik
