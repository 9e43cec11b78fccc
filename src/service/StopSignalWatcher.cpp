/*
 * Blocks the stop signals and receives them through a signalfd on a thread of its own, which logs
 * the sender, calls onStop_ once and ends. The destructor wakes the same thread through an eventfd
 * and joins it, so onStop_ cannot run after the watcher is gone.
 */
#include "service/StopSignalWatcher.h"

#include "platform/Log.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ondrik {

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

// Who stopped the connector is the first thing asked when it stopped unexpectedly.
std::string stopDescription(const signalfd_siginfo& received) {
    const int signal = static_cast<int>(received.ssi_signo);
    // The abbreviation has no prefix: SIGTERM gives "TERM", and the text becomes "Stopping on
    // SIGTERM from process 812".
    const char* name = sigabbrev_np(signal);
    std::string text = std::string("Stopping on SIG") + (name != nullptr ? name : "?") +
                       " from process " + std::to_string(received.ssi_pid);
    std::string command;
    // The sender may have ended already; its name is then left out.
    if (std::ifstream comm("/proc/" + std::to_string(received.ssi_pid) + "/comm");
        std::getline(comm, command)) {
        text += " (" + command + ")";
    }
    return text;
}

} // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    const sigset_t signals = stopSignals();
    // A signalfd delivers only blocked signals; unblocked, SIGTERM would end the process by its
    // default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signals_ = FileDescriptor(::signalfd(-1, &signals, SFD_CLOEXEC));
    finished_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (isWatching()) {
        thread_ = std::thread([this] { watch(); });
    }
}

StopSignalWatcher::~StopSignalWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // The count is never read back, so the descriptor stays readable and watch sees it even
        // when this write comes before its poll.
        [[maybe_unused]] const ssize_t written = ::write(finished_.get(), &one, sizeof one);
        thread_.join();
    }
}

void StopSignalWatcher::watch() {
    std::array<pollfd, 2> watched{{{signals_.get(), POLLIN, 0}, {finished_.get(), POLLIN, 0}}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Tested first, so a signal arriving together with destruction does not call onStop_.
        if (watched[1].revents != 0) {
            return;
        }
        signalfd_siginfo received{};
        if (::read(signals_.get(), &received, sizeof received) == sizeof received) {
            Log::info(Log::Category::app, stopDescription(received));
            onStop_();
            return;
        }
    }
}

} // namespace ondrik
