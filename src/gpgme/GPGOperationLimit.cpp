#include "gpgme/GPGOperationLimit.h"

#include "platform/AsciiText.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace ondrik {

namespace {

using Clock = std::chrono::steady_clock;

// An operation that carries on after its processes were ended may start more; they are looked
// for this often until it is over.
constexpr auto rescanInterval = std::chrono::milliseconds(100);
// Time a gpg gets to remove its lock files after SIGTERM, and a killed one to be gone.
constexpr int terminationGraceMilliseconds = 1000;
// How long GPGME may write nothing into a pipe drained in place of an ended gpg.
constexpr int drainQuietMilliseconds = 5000;

std::optional<ino_t> pipeInode(const std::filesystem::path& descriptor) {
    constexpr std::string_view prefix = "pipe:[";
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(descriptor, error).string();
    if (error || !target.starts_with(prefix) || !target.ends_with(']')) {
        return std::nullopt;
    }
    const auto inode = AsciiText::decimalNumber(
        std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - 1));
    return inode && *inode >= 0 ? std::optional<ino_t>(static_cast<ino_t>(*inode)) : std::nullopt;
}

// What another user's process holds stays unreadable, and so out of reach.
std::set<ino_t> pipesHeldBy(const std::string& process) {
    std::set<ino_t> pipes;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + process + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        if (const auto inode = pipeInode(entry->path())) {
            pipes.insert(*inode);
        }
    }
    return pipes;
}

bool holdsAny(const std::string& process, const std::set<ino_t>& pipes) {
    return std::ranges::any_of(pipesHeldBy(process),
                               [&](ino_t inode) { return pipes.contains(inode); });
}

// A process number read from /proc may be reused before it is signalled; an open pidfd cannot
// be, and the process it names is checked for the pipe once more after it is open.
std::vector<FileDescriptor> processesHolding(const std::set<ino_t>& pipes) {
    std::vector<FileDescriptor> holders;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const auto number = AsciiText::decimalNumber(name);
        if (!number || name == self || !holdsAny(name, pipes)) {
            continue;
        }
        FileDescriptor handle = FileDescriptor::ofProcess(static_cast<pid_t>(*number));
        if (handle.valid() && holdsAny(name, pipes)) {
            holders.push_back(std::move(handle));
        }
    }
    return holders;
}

void send(const FileDescriptor& process, int signal) {
    ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
}

bool endsWithinGrace(const FileDescriptor& process) {
    pollfd ended{process.get(), POLLIN, 0};
    return ::poll(&ended, 1, terminationGraceMilliseconds) == 1;
}

// GPGME polls its write end of gpg's input pipe for POLLOUT only. When gpg ended while that
// pipe was full, poll reports POLLERR alone, for ever, and GPGME would wait in its loop without
// end. A reader of this thread's own, opened on the pipe itself, takes gpg's place: it drops
// what GPGME still writes until GPGME closes its end. GPGME's descriptor is never touched.
void drainWritesToEndedProcesses(const std::set<ino_t>& pipesBefore) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        const auto inode = pipeInode(entry->path());
        const auto number = AsciiText::decimalNumber(entry->path().filename().string());
        if (!inode || !number || pipesBefore.contains(*inode)) {
            continue;
        }
        const int descriptor = static_cast<int>(*number);
        pollfd state{descriptor, POLLOUT, 0};
        int queued = 0;
        if ((::fcntl(descriptor, F_GETFL) & O_ACCMODE) != O_WRONLY || ::poll(&state, 1, 0) != 1 ||
            state.revents != POLLERR || ::ioctl(descriptor, FIONREAD, &queued) != 0 ||
            queued < ::fcntl(descriptor, F_GETPIPE_SZ)) {
            continue;
        }
        const FileDescriptor reader(
            ::open(entry->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!reader.valid() || ::fstat(reader.get(), &opened) != 0 || opened.st_ino != *inode) {
            continue;
        }
        std::array<char, 65536> dropped{};
        pollfd readable{reader.get(), POLLIN, 0};
        while (::poll(&readable, 1, drainQuietMilliseconds) == 1 &&
               ::read(reader.get(), dropped.data(), dropped.size()) > 0) {
        }
    }
}

// True when there was any to end.
bool endProcessesOpenedSince(const std::set<ino_t>& pipesBefore) {
    std::set<ino_t> opened = pipesHeldBy("self");
    std::erase_if(opened, [&](ino_t inode) { return pipesBefore.contains(inode); });
    const std::vector<FileDescriptor> holders =
        opened.empty() ? std::vector<FileDescriptor>() : processesHolding(opened);
    for (const FileDescriptor& holder : holders) {
        send(holder, SIGTERM);
    }
    for (const FileDescriptor& holder : holders) {
        if (!endsWithinGrace(holder)) {
            send(holder, SIGKILL);
            endsWithinGrace(holder);
        }
    }
    return !holders.empty();
}

} // namespace

GPGOperationLimit::GPGOperationLimit(std::chrono::milliseconds limit)
    : limit_(limit), watcher_([this] { run(); }) {}

GPGOperationLimit::~GPGOperationLimit() {
    {
        const std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

GPGOperationLimit::Watch GPGOperationLimit::watch() {
    std::set<ino_t> before = pipesHeldBy("self");
    {
        const std::lock_guard lock(mutex_);
        watched_ = Watched{Clock::now() + limit_, std::move(before), std::nullopt};
    }
    changed_.notify_all();
    return Watch(*this);
}

void GPGOperationLimit::endAll() {
    {
        const std::lock_guard lock(mutex_);
        endingAll_ = true;
    }
    changed_.notify_all();
}

void GPGOperationLimit::endCurrent() {
    {
        const std::lock_guard lock(mutex_);
        if (watched_ && !watched_->ended) {
            watched_->ended = GPGOperationEnd::shutdown;
        }
    }
    changed_.notify_all();
}

void GPGOperationLimit::release() {
    {
        const std::lock_guard lock(mutex_);
        watched_.reset();
    }
    changed_.notify_all();
}

std::optional<GPGOperationEnd> GPGOperationLimit::endedNow() const {
    const std::lock_guard lock(mutex_);
    return watched_ ? watched_->ended : std::nullopt;
}

// The lock stays held while processes are ended, so no later operation starts, and none of its
// pipes is taken for this one's, before they are gone. While ending all, an operation that
// starts no process, such as a status, still finishes as it would have.
void GPGOperationLimit::run() {
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        if (!watched_) {
            changed_.wait(lock);
            continue;
        }
        const bool overdue = Clock::now() >= watched_->deadline;
        if (!watched_->ended && !endingAll_ && !overdue) {
            changed_.wait_until(lock, watched_->deadline);
            continue;
        }
        if (overdue && !watched_->ended) {
            watched_->ended = GPGOperationEnd::timeLimit;
        }
        if (endProcessesOpenedSince(watched_->pipesBefore) && !watched_->ended) {
            watched_->ended = GPGOperationEnd::shutdown;
        }
        drainWritesToEndedProcesses(watched_->pipesBefore);
        changed_.wait_for(lock, rescanInterval);
    }
}

} // namespace ondrik
