// Plays a main application built on the typed client library, for the tests that need a real
// connector, which answers only signed programs.
//
//   library-client threads THREADS CALLS    threads share one client, each making CALLS calls
//   library-client verify FILE              the verdict on a cleartext-signed message
//
// Finds the connector as a main application does (XDG_RUNTIME_DIR). threads prints a line for
// each failed call, then "answered N"; verify prints the verdict's state. Exits with 1 when a
// call failed.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ondrik/gpg-client/Client.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

const char* nameOf(ondrik::SignatureState state) {
    using ondrik::SignatureState;
    switch (state) {
    case SignatureState::notSigned:
        return "notSigned";
    case SignatureState::valid:
        return "valid";
    case SignatureState::validExpiredKey:
        return "validExpiredKey";
    case SignatureState::validRevokedKey:
        return "validRevokedKey";
    case SignatureState::invalid:
        return "invalid";
    case SignatureState::keyMissing:
        return "keyMissing";
    case SignatureState::notChecked:
        break;
    }
    return "notChecked";
}

// A short reply and a longer one, in turns.
std::string failureOf(ondrik::Client& client, bool status) {
    if (status) {
        const auto answered = client.status();
        return answered ? "" : answered.error().message;
    }
    const auto listed = client.listKeys();
    return listed ? "" : listed.error().message;
}

int shareOneClient(int threads, int calls) {
    ondrik::Client client;
    std::atomic<int> answered = 0;
    std::mutex output;
    std::vector<std::thread> callers;
    callers.reserve(static_cast<std::size_t>(threads));
    for (int thread = 0; thread < threads; ++thread) {
        callers.emplace_back([&, thread] {
            for (int call = 0; call < calls; ++call) {
                const std::string failure = failureOf(client, (call + thread) % 2 == 0);
                if (failure.empty()) {
                    ++answered;
                    continue;
                }
                const std::lock_guard lock(output);
                std::printf("failed: %s\n", failure.c_str());
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    std::printf("answered %d\n", answered.load());
    return answered == threads * calls ? 0 : exitFailed;
}

int verify(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::string message{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
    ondrik::Client client;
    const auto verified = client.verify(
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
        ondrik::SignatureKind::cleartext);
    if (!verified) {
        std::printf("failed: %s\n", verified.error().message.c_str());
        return exitFailed;
    }
    std::printf("%s\n", nameOf(verified->verdict.state));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "threads") {
        return shareOneClient(std::stoi(arguments[1]), std::stoi(arguments[2]));
    }
    if (arguments.size() == 2 && arguments[0] == "verify") {
        return verify(argv[2]);
    }
    std::fputs("usage: library-client threads THREADS CALLS | verify FILE\n", stderr);
    return exitUsage;
}
