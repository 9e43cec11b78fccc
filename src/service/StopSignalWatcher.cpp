/*
 * Receives the stop signals through a signalfd that a separate thread polls next to an eventfd. A
 * signal leads to onStop, while the eventfd lets the destructor end the thread.
 */
#include "service/StopSignalWatcher.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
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

} // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    const sigset_t signals = stopSignals();
    // Unblocked, these signals would take their default action and end the process before the
    // signalfd delivered them.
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
        [[maybe_unused]] const ssize_t written = ::write(finished_.get(), &one, sizeof one);
        // The thread uses onStop_ and both descriptors, so it must be gone before the members are
        // destroyed.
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
        // Checked before the signal, so once destruction has begun a signal arriving with it no
        // longer calls onStop_.
        if (watched[1].revents != 0) {
            return;
        }
        signalfd_siginfo received{};
        if (::read(signals_.get(), &received, sizeof received) == sizeof received) {
            onStop_();
            return;
        }
    }
}

} // namespace ondrik
