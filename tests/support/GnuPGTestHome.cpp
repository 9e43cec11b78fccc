/*
 * Sets up a private GnuPG home under /tmp, runs the GnuPG tools on it and has their passphrase
 * prompts answered from a file. Each tool call goes through gnupgTool to runProgram, which spawns
 * the program with a small fixed environment, feeds and drains its pipes until both outputs close,
 * and returns status and output. The constructor must have written the configuration first;
 * without it gnupgTool returns -1 and spawns nothing. The tests and the scripted pinentry, a
 * separate process, share two files: the answer, replaced here by rename, and the log, read back
 * here. The destructor stops the daemons before it deletes the tree.
 */
#include "support/GnuPGTestHome.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ondrik::testing {

namespace {

constexpr const char* gpgProgram = "/usr/bin/gpg";
constexpr const char* gpgconfProgram = "/usr/bin/gpgconf";
constexpr const char* connectAgentProgram = "/usr/bin/gpg-connect-agent";
// These three names are relative to gnupgHome(); the wrapper hands the full paths of the first two
// to the scripted pinentry.
constexpr const char* answerFileName = "pinentry-answer";
constexpr const char* logFileName = "pinentry-log";
constexpr const char* wrapperFileName = "scripted-pinentry.sh";
// Generous, as RSA generation under a loaded CI box is slow, yet a hung gpg still ends the test.
constexpr auto runTimeout = std::chrono::seconds(120);
// stopDaemons gives up after this time, so at 20 ms a pause it scans /proc about 500 times at
// most.
constexpr auto daemonExitTimeout = std::chrono::seconds(10);
constexpr auto daemonExitPoll = std::chrono::milliseconds(20);
// The most one read takes; 10000 bytes of output need at least three rounds of the poll loop.
constexpr std::size_t chunkSize = 4096;

using Clock = std::chrono::steady_clock;

// Arguments in the spelling gpg's quick commands take. The subkey has no usage here because
// generateKey passes "encr" for both key types.
struct KeyAlgorithms {
    const char* primary;
    const char* primaryUsage;
    const char* subkey;
};

// ed25519 can only sign, so its encryption subkey needs another algorithm, cv25519, while RSA
// serves for both.
KeyAlgorithms algorithmsFor(KeyType type) {
    if (type == KeyType::rsa2048) {
        return {"rsa2048", "sign,cert", "rsa2048"};
    }
    return {"ed25519", "sign", "cv25519"};
}

// Makes one shell word of any text. Within single quotes only the quote itself is special, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char character : text) {
        quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    }
    return quoted + "'";
}

// The flush brings a failed open or a full disk to light before success is reported, and chmod
// then sets the exact mode whatever the umask left.
bool writeFile(const std::string& path, const std::string& content, mode_t mode) {
    {
        // The inner scope closes the file before the mode changes, so it is complete and no longer
        // open for writing when a caller renames it or the agent runs it.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
        if (!file.flush()) {
            ADD_FAILURE() << "cannot write " << path;
            return false;
        }
    }
    if (::chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << "cannot chmod " << path;
        return false;
    }
    return true;
}

// A file that cannot be opened reads as empty, which is how pinentryPromptCount gives 0 before
// there is a log.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// gpg puts the sockets of the default homedir (and ours is the default, as HOME points at
// the fixture) into /run/user/<uid>/gnupg when that exists: the desktop agent's own place.
std::string sharedSocketBase() {
    const std::string user = std::to_string(::getuid());
    // The first folder found wins, for example /run/user/1000 for user 1000; an empty result means
    // that none of the four exists.
    for (const char* base : {"/run/gnupg", "/run", "/var/run/gnupg", "/var/run"}) {
        struct stat status = {};
        std::string directory = std::string(base) + "/user/" + user;
        if (::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return directory;
        }
    }
    return "";
}

sigset_t onlySigpipe() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    return signals;
}

// Sees a SIGPIPE only while it is blocked, as otherwise it is delivered at once and never stays
// pending.
bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A gpg that dies before reading all input must not take the test binary down with SIGPIPE.
class SigpipeBlock {
public:
    // A SIGPIPE already waiting belongs to the caller, so it is noted before the block starts and
    // the destructor leaves it alone. Blocking this thread is enough, since a failed write raises
    // the signal in the thread that wrote.
    SigpipeBlock() : wasPending_(sigpipePending()) {
        const sigset_t signals = onlySigpipe();
        pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    }
    ~SigpipeBlock() {
        // Takes away a SIGPIPE raised during this object's life before the old mask comes back;
        // still pending, it would be delivered at that moment and by default end the process. The
        // zero timeout keeps sigtimedwait from waiting.
        if (!wasPending_ && sigpipePending()) {
            const sigset_t signals = onlySigpipe();
            const timespec immediately{};
            sigtimedwait(&signals, nullptr, &immediately);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    bool wasPending_;
    sigset_t previous_{};
};

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

bool openPipe(Pipe& pipe) {
    std::array<int, 2> ends{-1, -1};
    // O_CLOEXEC keeps the child from inheriting these ends; it gets just the copies made by
    // SpawnSetup's dup2 actions, which lack the flag. If the child also held the write end of its
    // own input, it would never see end of file there.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return false;
    }
    pipe.readEnd.reset(ends[0]);
    pipe.writeEnd.reset(ends[1]);
    return true;
}

// The settings for one posix_spawn call: the child's three standard streams and its signal state.
// They hold plain descriptor numbers, so the pipes must stay open until posix_spawn has returned.
class SpawnSetup {
public:
    SpawnSetup(const Pipe& input, const Pipe& output, const Pipe& error) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_adddup2(&actions_, input.readEnd.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions_, output.writeEnd.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions_, error.writeEnd.get(), STDERR_FILENO);
        // The caller blocks SIGPIPE; gpg and the agent it starts must see the usual signals.
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        const sigset_t sigpipe = onlySigpipe();
        posix_spawnattr_setsigdefault(&attributes_, &sigpipe);
        // posix_spawn ignores the mask and the default set given above unless these flags ask for
        // them.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the given
// strings, so these must outlive the result and stay unchanged while it is used.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Feeds input and drains both outputs together, so a chatty gpg never blocks on a full pipe.
class Exchange {
public:
    // Keeps a reference to data, not a copy, so the caller's string must live as long as the
    // exchange.
    Exchange(FileDescriptor input, FileDescriptor output, FileDescriptor error,
             const std::string& data)
        : input_(std::move(input)), output_(std::move(output)), error_(std::move(error)),
          data_(data) {
        // With nothing to send, closing at once lets gpg see end of file instead of waiting.
        // Otherwise the write end becomes non-blocking: poll promises room for some bytes only,
        // and a long blocking write could stall while gpg in turn waits for its outputs to be
        // drained.
        if (data_.empty()) {
            input_.reset();
        } else {
            ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
        }
    }

    // False when the deadline passed before gpg closed its outputs.
    bool run(Clock::time_point deadline) {
        // Only the outputs decide the end; input still unsent when gpg has closed both is of no
        // more use to it.
        while (output_.valid() || error_.valid()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left is cut to whole milliseconds, so 0.4 ms counts as 0 and ends the run.
            // This check also keeps a negative timeout from poll, which would take it as waiting
            // without limit.
            if (left.count() <= 0) {
                return false;
            }
            // Relies on a reset descriptor giving a negative number: poll skips such an entry and
            // leaves its revents at 0.
            std::array<pollfd, 3> watched{{{input_.get(), POLLOUT, 0},
                                           {output_.get(), POLLIN, 0},
                                           {error_.get(), POLLIN, 0}}};
            // After a timeout or EINTR the revents are still 0, so nothing is read or written and
            // the loop works out the time left afresh.
            if (::poll(watched.data(), watched.size(), static_cast<int>(left.count())) < 0 &&
                errno != EINTR) {
                return false;
            }
            // Any bit counts, not just the one asked for: a closed far end may show only as
            // POLLHUP or POLLERR. The write or read must then run to find this out and close the
            // descriptor, or poll would keep returning at once until the deadline.
            if (watched[0].revents != 0) {
                feedInput();
            }
            if (watched[1].revents != 0) {
                drain(output_, out);
            }
            if (watched[2].revents != 0) {
                drain(error_, err);
            }
        }
        return true;
    }

    // Complete only when run returned true; after a timeout they hold what had arrived by then,
    // which runProgram still passes on.
    std::string out;
    std::string err;

private:
    // Sends as much as the pipe takes and remembers the place. With 70000 bytes and an empty pipe
    // of 65536, the first call can send 65536 and a later one the remaining 4464.
    void feedInput() {
        const ssize_t written =
            ::write(input_.get(), data_.data() + offset_, data_.size() - offset_);
        if (written > 0) {
            offset_ += static_cast<std::size_t>(written);
        }
        // Closing tells gpg that its input is complete. An error such as EPIPE, when gpg has
        // stopped reading, also closes it and drops the rest without failing the run; EAGAIN and
        // EINTR just wait for the next round.
        if (offset_ == data_.size() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
            input_.reset();
        }
    }

    // Reads once a call, because the outputs are still blocking and poll vouches for one read
    // only. End of file or a real error closes the source, and that is what lets run's loop end.
    static void drain(FileDescriptor& source, std::string& sink) {
        std::array<char, chunkSize> buffer{};
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            source.reset();
        }
    }

    FileDescriptor input_;
    FileDescriptor output_;
    FileDescriptor error_;
    const std::string& data_;
    std::size_t offset_ = 0;
};

// Turns the wait status into one number, as a shell does: exit code 2 gives 2, death by SIGKILL
// (9) gives 137. -1 means that the child could not be waited for.
int waitForExit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Takes the program's full path as the first argument, since posix_spawn does not search PATH. If
// the pipes or the start fail, the status is -1 and err holds the reason, without a test failure
// raised here.
GnuPGTestHome::Run runProgram(std::vector<std::string> argv, std::vector<std::string> environment,
                              const std::string& input) {
    // Must be in place before the exchange writes anything to the child.
    const SigpipeBlock sigpipeBlock;
    Pipe in;
    Pipe out;
    Pipe err;
    if (!openPipe(in) || !openPipe(out) || !openPipe(err)) {
        return {-1, "", "cannot open pipes"};
    }
    const SpawnSetup setup(in, out, err);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, argv.front().c_str(), setup.actions(), setup.attributes(),
                      pointersTo(argv).data(), pointersTo(environment).data());
    if (spawned != 0) {
        return {-1, "", "cannot start " + argv.front()};
    }
    // Gives up the child's ends here. With a write end of out or err still open in this process,
    // its reader would never see end of file and the run would last until runTimeout; with the
    // read end of in open, writing to a dead gpg would not fail.
    in.readEnd.reset();
    out.writeEnd.reset();
    err.writeEnd.reset();
    Exchange exchange(std::move(in.writeEnd), std::move(out.readEnd), std::move(err.readEnd),
                      input);
    if (!exchange.run(Clock::now() + runTimeout)) {
        ::kill(child, SIGKILL);
        // Reaps the killed child so that no zombie stays behind. Its status of 137 is dropped, as
        // a run that timed out reports -1.
        waitForExit(child);
        ADD_FAILURE() << argv.front() << " did not finish: " << exchange.err;
        return {-1, std::move(exchange.out), std::move(exchange.err)};
    }
    // Waits only after both outputs have closed; the other way round, a gpg blocked on a full pipe
    // and this wait would hold each other up.
    return {waitForExit(child), std::move(exchange.out), std::move(exchange.err)};
}

// Splits without keeping the newlines: "a\nb\n" and "a\nb" both give a and b, and empty text gives
// no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// Counts fields from 0, as in gpg's colon listings: field 9 of "fpr:::::::::ABCD:" is ABCD. A line
// with too few fields gives an empty string.
std::string colonField(const std::string& line, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t field = 0; field < index; ++field) {
        start = line.find(':', start);
        if (start == std::string::npos) {
            return "";
        }
        ++start;
    }
    // For the last field find returns npos, and the huge count that results makes substr take the
    // rest of the line.
    return line.substr(start, line.find(':', start) - start);
}

// The fingerprint is the first "fpr" record after each "sec" record.
std::vector<std::string> primaryFingerprints(const std::string& colonListing) {
    std::vector<std::string> fingerprints;
    bool afterPrimary = false;
    for (const std::string& line : lines(colonListing)) {
        const std::string type = colonField(line, 0);
        if (type == "fpr" && afterPrimary) {
            fingerprints.push_back(colonField(line, 9));
        }
        // Holds for the very next line only. In the sequence sec, fpr, grp, uid, ssb, fpr the
        // first fpr is taken and the second, the subkey's, is passed over.
        afterPrimary = type == "sec";
    }
    return fingerprints;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Finds the key just made by comparing two listings, so gpg's messages need no parsing: A and B
// before, A, B and C after, gives C. No new key, or more than one, fails the test and gives an
// empty string.
std::string onlyNewFingerprint(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
    std::vector<std::string> added;
    for (const std::string& fingerprint : after) {
        if (!contains(before, fingerprint)) {
            added.push_back(fingerprint);
        }
    }
    if (added.size() != 1) {
        ADD_FAILURE() << "expected exactly one new secret key, found " << added.size();
        return "";
    }
    return added.front();
}

// A process may exit while it is read, and the read then fails with ESRCH; what was read
// so far (often nothing) is all there is to judge.
std::string readProcessFile(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    // A process that has gone, or whose file this user may not open, counts as empty and so as not
    // using the home.
    if (!file.valid()) {
        return content;
    }
    // Files in /proc report a size of 0, so the content is read piece by piece until a read gives
    // nothing.
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return content;
        }
        content.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

// The command line matches if home occurs anywhere in it, as in the --homedir argument that
// gnupgTool passes. The environment needs a whole entry, so a process with HOME=/tmp/ab does not
// match /tmp/a there.
bool mentionsHome(const std::filesystem::path& process, const std::string& home) {
    const std::string commandLine = readProcessFile((process / "cmdline").string());
    if (commandLine.find(home) != std::string::npos) {
        return true;
    }
    const std::string homeEntry = "HOME=" + home;
    const std::string environment = readProcessFile((process / "environ").string());
    for (std::size_t start = 0; start < environment.size();) {
        // Entries end in a zero byte; if the last one lacks it, find gives npos and the end of the
        // text is taken instead.
        const std::size_t end = std::min(environment.find('\0', start), environment.size());
        if (environment.compare(start, end - start, homeEntry) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

bool processUsesHome(const std::string& home) {
    std::error_code error;
    // With the error code, a /proc that cannot be opened gives an empty loop and the answer false
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries named by digits alone; others, such as meminfo, are skipped.
        const bool isProcess = name.find_first_not_of("0123456789") == std::string::npos;
        if (isProcess && mentionsHome(entry.path(), home)) {
            return true;
        }
    }
    return false;
}

// An early return leaves usable_ false, and gnupgTool then refuses every call. home_ is set as
// soon as the folder exists, so the destructor removes it even when the later setup fails.
GnuPGTestHome::GnuPGTestHome() {
    std::string pattern = "/tmp/ondrik-gnupg.XXXXXX";
    // mkdtemp writes the name it chose over the X's, so pattern is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    home_ = pattern;
    if (const std::string base = sharedSocketBase(); !base.empty()) {
        ADD_FAILURE() << base << " exists, so this home's agent would share the session agent's "
                      << "sockets; scripts/test.sh runs the tests with that folder hidden";
        return;
    }
    usable_ = writeConfiguration();
}

// An unusable home has never run a tool, so it has no daemons to stop. The error code keeps a file
// that cannot be removed from throwing out of the destructor.
GnuPGTestHome::~GnuPGTestHome() {
    if (usable_) {
        stopDaemons();
    }
    if (!home_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

std::string GnuPGTestHome::gnupgHome() const {
    return home_ + "/.gnupg";
}

// --batch and --no-tty keep gpg from asking on a terminal; passphrases still come through the
// agent's pinentry unless args choose loopback.
GnuPGTestHome::Run GnuPGTestHome::gpg(const std::vector<std::string>& args,
                                      const std::string& input) const {
    std::vector<std::string> argv = {"--batch", "--no-tty"};
    argv.insert(argv.end(), args.begin(), args.end());
    return gnupgTool(gpgProgram, argv, input);
}

GnuPGTestHome::Run GnuPGTestHome::gnupgTool(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& input) const {
    if (!usable_) {
        return {-1, "", "this test home could not be set up"};
    }
    std::vector<std::string> argv = {program, "--homedir", gnupgHome()};
    argv.insert(argv.end(), args.begin(), args.end());
    // This is the child's whole environment. The caller's own DISPLAY, GNUPGHOME or LANGUAGE does
    // not reach the tool, and C.UTF-8 keeps its messages in English whatever locale a test has
    // set.
    return runProgram(std::move(argv), {"HOME=" + home_, "LANG=C.UTF-8", "PATH=/usr/bin:/bin"},
                      input);
}

// Returns true only when the folder and all four files are in place, as the chain at the end stops
// at the first write that fails.
bool GnuPGTestHome::writeConfiguration() const {
    const std::string directory = gnupgHome();
    if (::mkdir(directory.c_str(), 0700) != 0) {
        ADD_FAILURE() << "cannot create " << directory;
        return false;
    }
    // The agent starts pinentries with an environment of its own choosing, so the answer
    // file's path travels inside a wrapper script instead.
    const std::string wrapper = "#!/bin/sh\nexec " + shellQuoted(ONDRIK_SCRIPTED_PINENTRY) + " " +
                                shellQuoted(directory + "/" + answerFileName) + " " +
                                shellQuoted(directory + "/" + logFileName) + " \"$@\"\n";
    // A zero cache lifetime makes every use of a protected key reach the pinentry; test keys
    // need no brute-force resistance, and the calibrated S2K count costs seconds per key.
    const std::string agentConf = "pinentry-program " + directory + "/" + wrapperFileName +
                                  "\ndefault-cache-ttl 0\nmax-cache-ttl 0\ns2k-count 65536\n"
                                  "disable-scdaemon\n";
    // Keeps gpg from looking up keys elsewhere and from starting dirmngr. no-symkey-cache does for
    // symmetric encryption what the zero cache lifetime does for keys: no passphrase is remembered
    // from an earlier run.
    const std::string gpgConf = "no-greeting\nno-auto-key-locate\nno-auto-key-retrieve\n"
                                "no-auto-key-import\ndisable-dirmngr\nno-symkey-cache\n";
    // The first answer is the one setPinentryCancels writes, so a prompt that comes before a test
    // has chosen an answer is cancelled.
    return writeFile(directory + "/" + wrapperFileName, wrapper, 0700) &&
           writeFile(directory + "/gpg-agent.conf", agentConf, 0600) &&
           writeFile(directory + "/gpg.conf", gpgConf, 0600) &&
           writeFile(directory + "/" + answerFileName, "cancel\n", 0600);
}

void GnuPGTestHome::stopDaemons() const {
    const Run killed = gnupgTool(gpgconfProgram, {"--kill", "all"}, "");
    EXPECT_EQ(killed.status, 0) << killed.err;
    // gpgconf only asks the daemons to quit; the tree may go once they really have.
    const auto deadline = Clock::now() + daemonExitTimeout;
    // The daemons detach and are no children of this process, so waitpid cannot wait for them and
    // /proc is polled instead.
    while (processUsesHome(home_)) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "a GnuPG daemon for " << home_ << " outlived --kill all";
            return;
        }
        std::this_thread::sleep_for(daemonExitPoll);
    }
}

// Makes a primary key alone, without an encryption subkey. A lifetime of 90 seconds reaches gpg as
// "seconds=90", and the loopback mode with an empty passphrase means no prompt.
std::string GnuPGTestHome::generateExpiringKey(const std::string& userID,
                                               std::chrono::seconds lifetime) {
    const std::vector<std::string> before = secretFingerprints();
    const Run generated =
        gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--yes", "--quick-generate-key",
             userID, "ed25519", "sign", "seconds=" + std::to_string(lifetime.count())});
    if (generated.status != 0) {
        ADD_FAILURE() << "key generation failed: " << generated.err;
        return "";
    }
    return onlyNewFingerprint(before, secretFingerprints());
}

// Works in two steps: given an explicit algorithm, --quick-generate-key makes only the primary
// key, and --quick-add-key then needs its fingerprint to add the encryption subkey. If either step
// fails, the test fails and the result is empty.
std::string GnuPGTestHome::generateKey(const std::string& userID, KeyType type,
                                       const std::string& passphrase) {
    const KeyAlgorithms algorithms = algorithmsFor(type);
    // Loopback only while creating; later uses of the key go through the scripted pinentry.
    const std::vector<std::string> creationOptions = {"--pinentry-mode", "loopback", "--passphrase",
                                                      passphrase, "--yes"};
    // Must be listed before the key is made, as the difference to the later listing is what
    // identifies it.
    const std::vector<std::string> before = secretFingerprints();
    std::vector<std::string> generate = creationOptions;
    generate.insert(generate.end(), {"--quick-generate-key", userID, algorithms.primary,
                                     algorithms.primaryUsage, "never"});
    const Run generated = gpg(generate);
    if (generated.status != 0) {
        ADD_FAILURE() << "key generation failed: " << generated.err;
        return "";
    }
    std::string fingerprint = onlyNewFingerprint(before, secretFingerprints());
    if (fingerprint.empty()) {
        return "";
    }
    std::vector<std::string> addSubkey = creationOptions;
    addSubkey.insert(addSubkey.end(),
                     {"--quick-add-key", fingerprint, algorithms.subkey, "encr", "never"});
    const Run added = gpg(addSubkey);
    if (added.status != 0) {
        ADD_FAILURE() << "adding the encryption subkey failed: " << added.err;
        return "";
    }
    // A key without passphrase never prompts, so the answer a test has set before stays as it is.
    if (!passphrase.empty()) {
        setPinentryAnswer(passphrase);
    }
    return fingerprint;
}

// A keyring without secret keys is no failure; it lists nothing and gives an empty vector.
std::vector<std::string> GnuPGTestHome::secretFingerprints() const {
    const Run listing = gpg({"--with-colons", "--list-secret-keys"});
    if (listing.status != 0) {
        ADD_FAILURE() << "listing secret keys failed: " << listing.err;
    }
    return primaryFingerprints(listing.out);
}

void GnuPGTestHome::setPinentryAnswer(const std::string& passphrase) {
    // The first line names the mode and the passphrase follows it, with no newline at its end.
    writePinentryAnswer("answer\n" + passphrase);
}

// Puts each passphrase on a line of its own after the mode: a and b give "answers\na\nb".
void GnuPGTestHome::setPinentryAnswers(const std::vector<std::string>& passphrases) {
    std::string content = "answers";
    for (const auto& passphrase : passphrases) {
        content += "\n" + passphrase;
    }
    writePinentryAnswer(content);
}

void GnuPGTestHome::setPinentryCancels() {
    writePinentryAnswer("cancel\n");
}

void GnuPGTestHome::setPinentryHolds() {
    writePinentryAnswer("hold\n");
}

void GnuPGTestHome::setPinentryCannotOpen() {
    writePinentryAnswer("no display\n");
}

// Written aside and renamed, so a pinentry never reads half an answer.
void GnuPGTestHome::writePinentryAnswer(const std::string& content) {
    const std::string answer = gnupgHome() + "/" + answerFileName;
    const std::string draft = answer + ".new";
    // The draft lies in the same folder, so the rename swaps the answer in one step. If writing
    // the draft failed, the old answer stays in force.
    if (writeFile(draft, content, 0600) && ::rename(draft.c_str(), answer.c_str()) != 0) {
        ADD_FAILURE() << "cannot replace " << answer;
    }
}

// Counts since the home was made, as the log is not emptied between tests; where tests share a
// home, compare the counts before and after the step of interest.
int GnuPGTestHome::pinentryPromptCount() const {
    int prompts = 0;
    for (const std::string& line : lines(readFile(gnupgHome() + "/" + logFileName))) {
        prompts += line == "GETPIN" ? 1 : 0;
    }
    return prompts;
}

// Strips the marker and keeps the rest of the line: "session DISPLAY=:0" gives "DISPLAY=:0".
std::vector<std::string> GnuPGTestHome::pinentrySessionVariables() const {
    constexpr std::string_view prefix = "session ";
    std::vector<std::string> variables;
    for (const std::string& line : lines(readFile(gnupgHome() + "/" + logFileName))) {
        if (line.starts_with(prefix)) {
            variables.push_back(line.substr(prefix.size()));
        }
    }
    return variables;
}

pid_t GnuPGTestHome::agentProcessID() const {
    // --no-autostart matters here: without it the question itself would start an agent and report
    // that one.
    const Run asked = gnupgTool(connectAgentProgram, {"--no-autostart", "GETINFO pid", "/bye"}, "");
    for (const std::string& line : lines(asked.out)) {
        // The agent sends its data on a line such as "D 1234" before the final OK, and the number
        // starts after two characters. When no agent answers there is no such line, and the result
        // is -1.
        if (line.starts_with("D ")) {
            return static_cast<pid_t>(std::strtol(line.c_str() + 2, nullptr, 10));
        }
    }
    return -1;
}

std::string GnuPGTestHome::exportPublicKey(const std::string& fingerprint, bool armor) const {
    std::vector<std::string> args = {"--export", fingerprint};
    if (armor) {
        // Options go before the command's arguments, hence the insertion at the front.
        args.insert(args.begin(), "--armor");
    }
    const Run exported = gpg(args);
    // gpg can succeed without having exported anything, so empty output counts as a failure too.
    if (exported.status != 0 || exported.out.empty()) {
        ADD_FAILURE() << "public key export failed: " << exported.err;
    }
    return exported.out;
}

// gpg keeps one for every key it makes, disarmed by a colon before the armor header.
std::string GnuPGTestHome::revocationCertificate(const std::string& fingerprint) const {
    std::ifstream file(gnupgHome() + "/openpgp-revocs.d/" + fingerprint + ".rev");
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t header = text.find(":-----BEGIN PGP PUBLIC KEY BLOCK-----");
    EXPECT_NE(header, std::string::npos) << text;
    // Removes the colon alone, so ":-----BEGIN" becomes "-----BEGIN" and the text gpg put before
    // the header stays. Without a header the test has already failed, and the text is returned as
    // it was read.
    return header == std::string::npos ? text : text.erase(header, 1);
}

// gpg makes revocation certificates only in a dialogue, which it refuses in batch mode; the
// answers: yes, reason 2 ("Key is superseded"), the description (lines ended by an empty one),
// yes.
std::string GnuPGTestHome::supersedingRevocationCertificate(const std::string& fingerprint,
                                                            const std::string& explanation) const {
    // The explanation brings its own line end, and the newline sent after it is the empty line
    // that closes the description. With "lost" the answers are "y\n2\nlost\n\ny\n", without any
    // "y\n2\n\ny\n".
    const std::string description = explanation.empty() ? "" : explanation + "\n";
    const Run made = gnupgTool(gpgProgram,
                               {"--no-tty", "--command-fd", "0", "--pinentry-mode", "loopback",
                                "--passphrase", "", "--armor", "--gen-revoke", fingerprint},
                               "y\n2\n" + description + "\ny\n");
    if (made.status != 0) {
        ADD_FAILURE() << "no revocation certificate: " << made.err;
    }
    return made.out;
}

// Uses no loopback mode, so exporting a protected key prompts through the scripted pinentry, whose
// current answer must be that key's passphrase. generateKey sets it, but making another protected
// key afterwards replaces it.
std::string GnuPGTestHome::exportSecretKey(const std::string& fingerprint) const {
    const Run exported = gpg({"--armor", "--export-secret-keys", fingerprint});
    if (exported.status != 0 || exported.out.empty()) {
        ADD_FAILURE() << "secret key export failed: " << exported.err;
    }
    return exported.out;
}

} // namespace ondrik::testing
