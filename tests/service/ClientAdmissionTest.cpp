#include "service/ClientAdmission.h"

#include "platform/FileDescriptor.h"
#include "support/TemporaryDirectory.h"

#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

constexpr const char* identifier = "com.brisolve.ondrik";
constexpr const char* team = "Q5KW3RP9HV";
constexpr uid_t nobody = 65534;

// An abstract address needs no directory every uid can reach.
sockaddr_un uniqueAbstractAddress() {
    static int counter = 0;
    const std::string name =
        "ondrik-admission-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, name.size());
    return address;
}

struct ChildOptions {
    std::optional<uid_t> uid;
    // The child asks to be traced by the test before it runs the program.
    bool traced = false;
};

// A process that connects to us and then runs `executable`, so the accepted connection's peer
// is that program. socketpair would not do: its peer credentials name the process creating it.
class ConnectedChild {
public:
    explicit ConnectedChild(const std::string& executable, ChildOptions options = {}) {
        start(executable, options);
    }
    ~ConnectedChild() { stop(); }
    ConnectedChild(const ConnectedChild&) = delete;
    ConnectedChild& operator=(const ConnectedChild&) = delete;

    int connection() const { return connection_.get(); }
    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    void start(const std::string& executable, const ChildOptions& options) {
        const std::optional<uid_t> uid = options.uid;
        const sockaddr_un address = uniqueAbstractAddress();
        const auto* const target = reinterpret_cast<const sockaddr*>(&address);
        const socklen_t targetLength = sizeof address;
        const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(listener.get(), target, targetLength), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        const FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        std::array<int, 2> execReport{};
        ASSERT_EQ(::pipe2(execReport.data(), O_CLOEXEC), 0);
        FileDescriptor reportReader(execReport[0]);
        FileDescriptor reportWriter(execReport[1]);
        std::string program = executable;
        std::string seconds = "60";
        std::array<char*, 3> arguments{program.data(), seconds.data(), nullptr};

        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const bool ready =
                (!uid || (::setgid(*uid) == 0 && ::setuid(*uid) == 0)) &&
                ::connect(client.get(), target, targetLength) == 0 &&
                ::dup2(client.get(), 0) == 0 &&
                (!options.traced || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
            if (ready) {
                ::execv(program.c_str(), arguments.data());
            }
            const char failed = 1;
            (void)!::write(reportWriter.get(), &failed, 1);
            ::_exit(127);
        }
        reportWriter.reset();
        char report = 0;
        // End of file: the write end closed on exec, so /proc now shows the new program.
        ASSERT_EQ(::read(reportReader.get(), &report, 1), 0) << "the child could not start";
        pollfd ready{listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the child never connected";
        connection_.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(connection_.valid());
    }

    pid_t pid_ = -1;
    FileDescriptor connection_;
};

void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

void expectRefused(const Result<pid_t>& result, ClientAdmissionError code) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, "ClientAdmission");
    EXPECT_EQ(result.error().code, static_cast<std::int64_t>(code)) << result.error().message;
}

class ClientAdmissionTest : public ::testing::Test {
protected:
    ClientAdmissionTest() : executable_(directory_ / "client") {
        std::filesystem::copy_file("/bin/sleep", executable_);
    }

    void sign(const TeamKeyPair& signer) {
        ASSERT_TRUE(
            CodeSignature::signExecutable(executable_, identifier, team, signer.secretKey.span()));
    }
    std::string signature() const { return executable_ + CodeSignature::signatureSuffix; }
    ClientRequirement requirement() const { return {identifier, team, keys_.publicKey}; }

    testing::TemporaryDirectory directory_;
    std::string executable_;
    TeamKeyPair keys_ = TeamKeyPair::generate();
};

TEST_F(ClientAdmissionTest, SignedClientIsAdmitted) {
    sign(keys_);
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    const auto admitted = admission.admit(child.connection());
    EXPECT_TRUE(admitted) << admitted.error().message;
}

TEST_F(ClientAdmissionTest, UnsignedClientIsRefused) {
    sign(keys_);
    std::filesystem::remove(signature());
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    const auto refused = admission.admit(child.connection());
    expectRefused(refused, ClientAdmissionError::invalidSignature);
    EXPECT_TRUE(
        refused.error().message.starts_with("The client executable carries no valid signature: "));
}

TEST_F(ClientAdmissionTest, ClientSignedWithAnotherTeamKeyIsRefused) {
    sign(TeamKeyPair::generate());
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

TEST_F(ClientAdmissionTest, ClientWithAnotherIdentifierIsRefused) {
    sign(keys_);
    const ConnectedChild child(executable_);
    ClientRequirement other = requirement();
    other.identifier = "com.brisolve.other";
    ClientAdmission admission(other);
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

TEST_F(ClientAdmissionTest, ClientModifiedAfterSigningIsRefused) {
    sign(keys_);
    append(executable_, "x");
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

TEST_F(ClientAdmissionTest, ClientWhoseExecutableWasDeletedIsRefused) {
    sign(keys_);
    const ConnectedChild child(executable_);
    std::filesystem::remove(executable_);
    ClientAdmission admission(requirement());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::deletedExecutable);
}

TEST_F(ClientAdmissionTest, ClientThatHasExitedIsRefused) {
    sign(keys_);
    ConnectedChild child(executable_);
    child.stop();
    ClientAdmission admission(requirement());
    EXPECT_FALSE(admission.admit(child.connection()));
}

TEST_F(ClientAdmissionTest, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    ChildOptions asNobody;
    asNobody.uid = nobody;
    const ConnectedChild child("/bin/sleep", asNobody);
    ClientAdmission admission(requirement());
    const auto refused = admission.admit(child.connection());
    expectRefused(refused, ClientAdmissionError::anotherUser);
    EXPECT_EQ(refused.error().message, "The client runs as another user.");
}

TEST_F(ClientAdmissionTest, SignatureMustStillLieBesideTheExecutableAtEveryAdmission) {
    sign(keys_);
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    ASSERT_TRUE(admission.admit(child.connection()));

    std::filesystem::remove(signature());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

// Only the admitted process may then speak on the connection, so admission names it.
TEST_F(ClientAdmissionTest, AdmissionNamesTheProcessThatConnected) {
    sign(keys_);
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    const auto admitted = admission.admit(child.connection());
    ASSERT_TRUE(admitted) << admitted.error().message;
    EXPECT_EQ(*admitted, child.pid());
}

TEST_F(ClientAdmissionTest, TracedClientIsRefusedUnlessTheBuildAdmitsIt) {
    sign(keys_);
    ChildOptions traced;
    traced.traced = true;
    const ConnectedChild child(executable_, traced);
    ClientAdmission admission(requirement());
    const auto refused = admission.admit(child.connection());
    expectRefused(refused, ClientAdmissionError::tracedClient);
    EXPECT_EQ(refused.error().message,
              "The client is traced by process " + std::to_string(::getpid()) + ".");

    ClientRequirement debugging = requirement();
    debugging.admitTracedClients = true;
    ClientAdmission debugAdmission(debugging);
    const auto admitted = debugAdmission.admit(child.connection());
    EXPECT_TRUE(admitted) << admitted.error().message;
}

} // namespace
} // namespace ondrik
