/*
 * Checks which connected processes ClientAdmission accepts and with which error it refuses the
 * others. The fixture copies a system program into a temporary folder and signs it with a key pair
 * made for the test, and a child process runs the copy and connects. Admission then judges that
 * connection against a required identifier, team and public key. What a case proves depends on
 * whether the files are signed, changed or removed before or after the child starts.
 */
#include "service/ClientAdmission.h"

#include "support/ConnectedChild.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ondrik {
namespace {

constexpr const char* identifier = "com.brisolve.ondrik";
constexpr const char* team = "Q5KW3RP9HV";
// The customary uid of the nobody account on Linux. What counts is that it differs from root, as
// whom the test has to run to switch users.
constexpr uid_t nobody = 65534;

using ChildOptions = testing::ConnectedChild::Options;

// A child running the program for longer than any case, which fails the case when it does not
// start or connect.
class ConnectedChild : public testing::ConnectedChild {
public:
    explicit ConnectedChild(const std::string& executable, const ChildOptions& options = {}) {
        run(executable, options);
    }

private:
    // Kept out of the constructor because the fatal ASSERT macros return from the function and
    // work only where it returns void.
    void run(const std::string& executable, const ChildOptions& options) {
        ASSERT_EQ(start({executable, "60"}, options), "");
    }
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step.
void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The first check stops this helper before error() is read from a success, but the calling test
// goes on. The domain is compared too, since a number alone could belong to another kind of error.
void expectRefused(const Result<AdmittedClient>& result, ClientAdmissionError code) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, "ClientAdmission");
    EXPECT_EQ(result.error().code, static_cast<std::int64_t>(code)) << result.error().message;
}

class ClientAdmissionTest : public ::testing::Test {
protected:
    // Works on a copy so that tests can sign, alter and delete it without touching the system's
    // program.
    ClientAdmissionTest() : executable_(directory_ / "client") {
        std::filesystem::copy_file("/bin/sleep", executable_);
    }

    // Covers the executable as it is at this moment, so any change to its bytes has to come
    // afterwards to count as tampering.
    void sign(const TeamKeyPair& signer) {
        ASSERT_TRUE(
            CodeSignature::signExecutable(executable_, identifier, team, signer.secretKey.span()));
    }
    std::string signature() const { return executable_ + CodeSignature::signatureSuffix; }
    // Returns a fresh value each time, so a test can change one field and leave the rest matching
    // the signature.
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
    // The signature is a file of its own, so the executable stays intact and still starts.
    std::filesystem::remove(signature());
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    const auto refused = admission.admit(child.connection());
    expectRefused(refused, ClientAdmissionError::invalidSignature);
    EXPECT_TRUE(
        refused.error().message.starts_with("The client executable carries no valid signature: "));
}

TEST_F(ClientAdmissionTest, ClientSignedWithAnotherTeamKeyIsRefused) {
    // Identifier and team stay the same, so the key is all that differs from an admitted client.
    sign(TeamKeyPair::generate());
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

TEST_F(ClientAdmissionTest, ClientWithAnotherIdentifierIsRefused) {
    sign(keys_);
    const ConnectedChild child(executable_);
    ClientRequirement other = requirement();
    // The signature remains valid here; only the requirement asks for another name.
    other.identifier = "com.brisolve.other";
    ClientAdmission admission(other);
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

TEST_F(ClientAdmissionTest, ClientModifiedAfterSigningIsRefused) {
    sign(keys_);
    // A byte after the end does not keep the program from running, so the child still connects. It
    // is added before the start because Linux refuses writes to a running executable.
    append(executable_, "x");
    const ConnectedChild child(executable_);
    ClientAdmission admission(requirement());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::invalidSignature);
}

TEST_F(ClientAdmissionTest, ClientWhoseExecutableWasDeletedIsRefused) {
    sign(keys_);
    const ConnectedChild child(executable_);
    // The process runs on without its file. The signature still lies there, and the refusal has
    // its own code rather than invalidSignature.
    std::filesystem::remove(executable_);
    ClientAdmission admission(requirement());
    expectRefused(admission.admit(child.connection()), ClientAdmissionError::deletedExecutable);
}

TEST_F(ClientAdmissionTest, ClientThatHasExitedIsRefused) {
    sign(keys_);
    ConnectedChild child(executable_);
    child.stop();
    ClientAdmission admission(requirement());
    // Only the refusal matters here, so its code is left open.
    EXPECT_FALSE(admission.admit(child.connection()));
}

TEST_F(ClientAdmissionTest, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    ChildOptions asNobody;
    asNobody.uid = nobody;
    // This program is not signed by the fixture, yet anotherUser is expected: the user must be
    // checked before the signature.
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

    // The same admission object has just accepted this very child, so the refusal shows that it
    // looks at the disk again each time.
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
    EXPECT_EQ(admitted->sender.pid, child.pid());
}

TEST_F(ClientAdmissionTest, TracedClientIsRefusedUnlessTheBuildAdmitsIt) {
    sign(keys_);
    ChildOptions traced;
    // The test process is the tracer, hence its own pid in the message expected below.
    traced.traced = true;
    const ConnectedChild child(executable_, traced);
    ClientAdmission admission(requirement());
    const auto refused = admission.admit(child.connection());
    expectRefused(refused, ClientAdmissionError::tracedClient);
    EXPECT_EQ(refused.error().message,
              "The client is traced by process " + std::to_string(::getpid()) + ".");

    // The child is the same and still traced, so the flag alone turns the refusal into an
    // admission.
    ClientRequirement debugging = requirement();
    debugging.admitTracedClients = true;
    ClientAdmission debugAdmission(debugging);
    const auto admitted = debugAdmission.admit(child.connection());
    EXPECT_TRUE(admitted) << admitted.error().message;
}

} // namespace
} // namespace ondrik
