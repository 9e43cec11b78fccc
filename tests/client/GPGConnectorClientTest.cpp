/*
 * Runs the client against a FakeConnector over a real Unix socket in a temporary directory,
 * covering how it finds the endpoint, which ones it refuses, how it exchanges frames and how it
 * words its errors. A test first puts the directory into the state it needs, then connects. Tests
 * that exchange frames also start the fake's server thread with serve before connecting. That
 * thread answers until the client hangs up and stop joins it, so a client has to go out of scope
 * before stop is called to read the requests that arrived.
 */
#include "client/GPGConnectorClient.h"

#include "client/FakeConnector.h"
#include "service/ConnectorFrameCodec.h"
#include "service/EndpointFile.h"
#include "support/GermanLocale.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondrik {
namespace {

using testing::FakeConnector;
using testing::FakeReply;
using namespace std::chrono_literals;

// The span borrows the text without copying it, so the text must outlive the call; the callers
// here pass string literals, which do.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failed ASSERT leaves only this helper, not the test that called it, so a caller that goes on
// to read the error must check the client again.
void expectRefused(const Result<GPGConnectorClient>& client, GPGConnectorClientError code) {
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().domain, GPGConnectorClient::errorDomain);
    EXPECT_EQ(client.error().code, static_cast<std::int64_t>(code)) << client.error().message;
}

TEST(GPGConnectorClientTest, OneConnectionCarriesSeveralCallsOfEveryReplyKind) {
    FakeConnector connector;
    connector.bindAndPublish();
    const std::string refusal(
        errorObject(Error{"ConnectorError", 4, "The connector request exceeds the size limit."})
            .view());
    // The server thread reads refusal through this reference, so the string has to stay alive
    // until stop has joined the thread.
    connector.serve([&refusal](const std::string& request) {
        if (request == "first") {
            return FakeReply{ReplyKind::response, R"({"ok":true})"};
        }
        if (request == "second") {
            return FakeReply{ReplyKind::error, refusal};
        }
        return FakeReply{ReplyKind::none, ""};
    });
    {
        auto client = GPGConnectorClient::connect(connector.location());
        ASSERT_TRUE(client) << client.error().message;
        const struct {
            const char* request;
            ReplyKind kind;
            std::string bytes;
        } calls[] = {
            {"first", ReplyKind::response, R"({"ok":true})"},
            {"second", ReplyKind::error, refusal},
            {"third", ReplyKind::none, ""},
            {"first", ReplyKind::response, R"({"ok":true})"},
        };
        // A reply of kind error is still a successful perform: the client hands over its kind and
        // bytes and leaves their meaning to the caller. The fourth call repeats the first, showing
        // that neither the error nor the empty reply before it ended the connection.
        for (const auto& call : calls) {
            SCOPED_TRACE(call.request);
            const auto reply = client->perform(bytesOf(call.request), 5s);
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->kind, call.kind);
            EXPECT_EQ(reply->bytes.view(), call.bytes);
        }
    }
    EXPECT_EQ(connector.stop(), (std::vector<std::string>{"first", "second", "third", "first"}));
}

// The stream is a temporary, so the file is written and closed by the end of that statement. The
// mode is set explicitly because the one a new file gets depends on the umask.
void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
    std::ofstream(path, std::ios::binary) << contents;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(GPGConnectorClientTest, OnlyAPrivateEndpointOfARunningConnectorIsTrusted) {
    using Setup = std::function<void(FakeConnector&)>;
    // No server thread runs in these cases, so a refusal cannot rest on anything the connector
    // says; it has to come from the files, the folders or the connect itself.
    const struct {
        const char* name;
        Setup setup;
        GPGConnectorClientError code;
    } cases[] = {
        {"no endpoint file", [](FakeConnector& c) { c.bind(); },
         GPGConnectorClientError::connectorNotRunning},
        {"a socket without a listener",
         [](FakeConnector& c) {
             // The socket file exists but nothing listens on it, so the connect is refused. That
             // counts as a connector that is not running, not as an untrusted one.
             c.bind(false);
             c.publish(serialisedEndpoint(c.socketPath()));
         },
         GPGConnectorClientError::connectorNotRunning},
        {"a stale endpoint whose socket is gone",
         [](FakeConnector& c) { c.publish(serialisedEndpoint(c.socketPath())); },
         GPGConnectorClientError::connectorNotRunning},
        {"a symlinked endpoint file",
         [](FakeConnector& c) {
             c.bind();
             // The target of the link is itself a private file naming the listening socket, so the
             // link is the only thing wrong.
             writeFile(c.container() + "/elsewhere", serialisedEndpoint(c.socketPath()), 0600);
             std::filesystem::create_symlink(c.container() + "/elsewhere", c.endpointPath());
         },
         GPGConnectorClientError::untrustedEndpoint},
        {"an endpoint file readable by others",
         [](FakeConnector& c) {
             // The mode is widened only after publishing, which creates the file; the content is
             // valid and the socket listens.
             c.bindAndPublish();
             ASSERT_EQ(::chmod(c.endpointPath().c_str(), 0644), 0);
         },
         GPGConnectorClientError::untrustedEndpoint},
        {"a FIFO in place of the endpoint file",
         [](FakeConnector& c) {
             // Opening a FIFO for reading normally blocks until a writer appears, so a client that
             // opened the path like a plain file would hang here instead of failing.
             c.bind();
             ASSERT_EQ(::mkfifo(c.endpointPath().c_str(), 0600), 0);
         },
         GPGConnectorClientError::untrustedEndpoint},
        {"an endpoint naming a socket outside the container",
         [](FakeConnector& c) {
             // The endpoint is well formed and published like a valid one; only its path lies in
             // the runtime directory instead of the application's folder.
             c.bind();
             c.publish(serialisedEndpoint(c.runtimeDirectory() + "/gpgconnector-0.sock"));
         },
         GPGConnectorClientError::untrustedEndpoint},
        {"an endpoint that is not JSON",
         [](FakeConnector& c) {
             // The text still holds the path of the listening socket, so only its form is wrong.
             c.bind();
             c.publish("unix:" + c.socketPath());
         },
         GPGConnectorClientError::untrustedEndpoint},
        {"a runtime directory others may write",
         [](FakeConnector& c) {
             // Whoever may write to this directory could rename the application's folder and put
             // another in its place, so the folder's own mode is not enough.
             c.bindAndPublish();
             ASSERT_EQ(::chmod(c.runtimeDirectory().c_str(), 0777), 0);
         },
         GPGConnectorClientError::runtimeDirectoryUnavailable},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own connector and with it its own directory, so changed modes and
        // leftover files do not reach the next case.
        FakeConnector connector;
        test.setup(connector);
        expectRefused(GPGConnectorClient::connect(connector.location()), test.code);
    }
}

// The user learns which file or folder to mend, whose it is, its mode, and what they must be.
TEST(GPGConnectorClientTest, ARefusalNamesTheFileOrFolderWithItsOwnerAndMode) {
    // The temporary files belong to the effective user, so the messages name this uid both as the
    // owner found and as the owner required.
    const std::string uid = std::to_string(::geteuid());
    const struct {
        const char* name;
        // The setup also returns the expected message, because the paths in it are known only once
        // the connector exists. A lambda that returns a value cannot use ASSERT macros, so the
        // chmod calls are checked with EXPECT.
        std::function<std::string(FakeConnector&)> setUpAndExpect;
    } cases[] = {
        {"an endpoint file readable by others",
         [&](FakeConnector& c) {
             c.bindAndPublish();
             EXPECT_EQ(::chmod(c.endpointPath().c_str(), 0644), 0);
             return "The endpoint file " + c.endpointPath() +
                    " has mode 0644; it must be private to its owner, with mode 0600. It was not "
                    "trusted; restart the GPG Connector to publish it again.";
         }},
        {"an application folder others may read",
         [&](FakeConnector& c) {
             c.bindAndPublish();
             EXPECT_EQ(::chmod(c.container().c_str(), 0755), 0);
             return "The GPG Connector's folder " + c.container() +
                    " was not trusted: " + c.container() + " belongs to uid " + uid +
                    " with mode 0755; it must be a folder of uid " + uid + " with mode 0700.";
         }},
        {"a runtime directory others may write",
         [&](FakeConnector& c) {
             c.bindAndPublish();
             EXPECT_EQ(::chmod(c.runtimeDirectory().c_str(), 0777), 0);
             // The message opens with the application's folder but lays the fault on the directory
             // above it. That one has a looser rule: it need not have mode 0700, only deny writing
             // to group and others.
             return "The GPG Connector's folder " + c.container() +
                    " was not trusted: " + c.runtimeDirectory() + " belongs to uid " + uid +
                    " with mode 0777; it must be a folder of uid " + uid +
                    " with no write access for group or others.";
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        const std::string expected = test.setUpAndExpect(connector);
        const auto client = GPGConnectorClient::connect(connector.location());
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message, expected);
    }
}

TEST(GPGConnectorClientTest, NotRunningSaysWhereItLookedAndHowToStartTheConnector) {
    // Nothing is bound or published, so there is neither an endpoint file nor an activation socket
    // to fall back on.
    FakeConnector connector;
    const auto client = GPGConnectorClient::connect(connector.location());
    ASSERT_FALSE(client);
    const std::string& message = client.error().message;
    // Start and end are compared separately, which leaves the name of the application's folder
    // between them open. Either start command is accepted, so the result does not depend on which
    // one the client recommends on this machine.
    EXPECT_TRUE(message.starts_with("The GPG Connector is not running (looked for " +
                                    connector.runtimeDirectory() + "/app/"))
        << message;
    EXPECT_TRUE(message.ends_with("/GPGConnector.endpoint). Start it with "
                                  "ondrik-gpg-connector --headless.") ||
                message.ends_with("/GPGConnector.endpoint). Start it with "
                                  "systemctl --user start ondrik-gpg-connector."))
        << message;
}

// Expects a connector that is already bound where the client can find it. A whole exchange is
// made, not just a connect, because the request turning up in what stop returns proves that the
// client reached this very listener.
void expectServed(FakeConnector& connector) {
    connector.serve([](const std::string&) { return FakeReply{ReplyKind::response, "{}"}; });
    {
        auto client = GPGConnectorClient::connect(connector.location());
        ASSERT_TRUE(client) << client.error().message;
        const auto reply = client->perform(bytesOf("request"), 5s);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->bytes.view(), "{}");
    }
    EXPECT_EQ(connector.stop(), std::vector<std::string>{"request"});
}

// Until a connector has published its endpoint, or after the one that did was killed, the
// socket unit's socket starts one.
TEST(GPGConnectorClientTest, WithoutARunningConnectorTheActivationSocketServes) {
    const struct {
        const char* name;
        std::function<void(FakeConnector&)> setup;
    } cases[] = {
        {"no endpoint file", [](FakeConnector&) {}},
        {"an endpoint whose socket is gone",
         [](FakeConnector& c) { c.publish(serialisedEndpoint(newSocketPath(c.container()))); }},
        {"an endpoint whose socket refuses",
         [](FakeConnector& c) {
             // The socket is bound but never listens, so a connect to it is refused. Closing a
             // Unix socket does not remove its file, so the stale path is still there when the
             // client follows the endpoint.
             const std::string stale = newSocketPath(c.container());
             const FileDescriptor bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             const auto address = UnixSocketAddress::forPath(stale);
             ASSERT_TRUE(address);
             ASSERT_EQ(::bind(bound.get(), address->address(), address->length()), 0);
             c.publish(serialisedEndpoint(stale));
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        test.setup(connector);
        // bindActivationSocket publishes nothing, so the endpoint file stays as the setup left it
        // and the client has to get past it to the activation socket.
        connector.bindActivationSocket();
        expectServed(connector);
    }
}

TEST(GPGConnectorClientTest, AnActivationSocketThatIsNotThisUsersPrivateSocketIsRefused) {
    const struct {
        const char* name;
        std::function<void(FakeConnector&, const std::string& path)> setup;
        std::string fault;
    } cases[] = {
        {"readable by others",
         [](FakeConnector& c, const std::string& path) {
             // bindActivationSocket sets mode 0600 itself, so the wider mode has to be applied
             // after it.
             c.bindActivationSocket();
             ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
         },
         " has mode 0666; it must be private to its owner, with mode 0600, so it was not used."},
        {"a symbolic link to a socket",
         [](FakeConnector& c, const std::string& path) {
             c.bindAndPublish();
             // With its endpoint file in place the connector would be reached through that, and
             // the activation socket would not matter. Once the file is gone, the link is all the
             // client finds, although its target is a listening socket.
             ASSERT_EQ(::unlink(c.endpointPath().c_str()), 0);
             std::filesystem::create_symlink(c.socketPath(), path);
         },
         " is a symbolic link, so it was not used."},
        {"a regular file",
         [](FakeConnector&, const std::string& path) { writeFile(path, "", 0600); },
         " is not a socket, so it was not used."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        // The path is worked out before the setup because the link and the regular file have to be
        // created there. It is the same path that bindActivationSocket binds.
        const std::string path = connector.container() + "/" + activationSocketName;
        test.setup(connector, path);
        const auto client = GPGConnectorClient::connect(connector.location());
        expectRefused(client, GPGConnectorClientError::untrustedEndpoint);
        if (!client) {
            EXPECT_EQ(client.error().message, "The GPG Connector's socket " + path + test.fault);
        }
    }
}

TEST(GPGConnectorClientTest, AnActivationSocketOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the socket away";
    }
    constexpr uid_t nobody = 65534;
    FakeConnector connector;
    connector.bindActivationSocket();
    // The socket still listens and keeps mode 0600, so its owner is the only thing wrong. lchown
    // changes the path itself and would not follow a link.
    ASSERT_EQ(::lchown(connector.socketPath().c_str(), nobody, nobody), 0);
    const auto client = GPGConnectorClient::connect(connector.location());
    expectRefused(client, GPGConnectorClientError::untrustedEndpoint);
    if (!client) {
        EXPECT_EQ(client.error().message, "The GPG Connector's socket " + connector.socketPath() +
                                              " belongs to uid 65534, not to uid 0, so it was "
                                              "not used.");
    }
}

// The peer credentials of a listening socket are those of whoever called listen, so an
// effective uid borrowed for that call makes a server of another user.
TEST(GPGConnectorClientTest, AServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    constexpr uid_t nobody = 65534;
    FakeConnector connector;
    connector.bind(false);
    // This happens while the test is still root, so the folder, the endpoint file and the socket
    // file belong to the expected user. Only the peer credentials of the connection can then
    // reveal the other user.
    connector.publish(serialisedEndpoint(connector.socketPath()));
    ASSERT_EQ(::seteuid(nobody), 0);
    // The result is kept and checked only after root is restored. An assertion between the two
    // seteuid calls could leave the test with the borrowed uid still in force, and later tests
    // would run under it.
    const int listened = ::listen(connector.listener(), 1);
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(listened, 0);
    expectRefused(GPGConnectorClient::connect(connector.location()),
                  GPGConnectorClientError::serverOfAnotherUser);
}

TEST(GPGConnectorClientTest, ATransportFailureClosesTheConnection) {
    // The delay decides which failure is seen: perform waits 100 ms, so a server that sleeps 400
    // ms runs into the timeout, while the one that hangs up at once is noticed well before it.
    const struct {
        const char* name;
        FakeReply reply;
        std::chrono::milliseconds serverDelay;
        GPGConnectorClientError code;
    } cases[] = {
        {"the connector hangs up", FakeReply{ReplyKind::response, "", true}, 0ms,
         GPGConnectorClientError::connectionLost},
        {"the connector is silent", FakeReply{ReplyKind::response, "{}"}, 400ms,
         GPGConnectorClientError::timedOut},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        connector.bindAndPublish();
        // The server thread uses test by reference. At the end of each pass client is destroyed
        // first, which hangs up, and then connector, whose destructor joins the thread before the
        // loop moves on.
        connector.serve([&test](const std::string&) {
            std::this_thread::sleep_for(test.serverDelay);
            return test.reply;
        });
        auto client = GPGConnectorClient::connect(connector.location());
        ASSERT_TRUE(client) << client.error().message;
        const auto failed = client->perform(bytesOf("request"), 100ms);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, static_cast<std::int64_t>(test.code))
            << failed.error().message;
        // After a timeout the late reply could still arrive on the same stream, and a further call
        // would take it for its own, so the connection must not be used again.
        EXPECT_FALSE(client->connected());
    }
}

// The frame reader refuses a reply in the connector's English; the client says it in the user's
// language and keeps the cause.
TEST(GPGConnectorClientTest, AReplyThatIsNoFrameIsToldInTheUsersLanguageWithItsCause) {
    // Without the catalogue's directory gettext returns the untranslated text and the German half
    // could not pass. The fixed codeset makes the "ü" arrive as UTF-8 whatever character set the
    // locale uses.
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    ASSERT_NE(bind_textdomain_codeset("ondrik-gpg-connector", "UTF-8"), nullptr);
    // Runs once per language, each time with a new connector. As it returns a value it cannot use
    // ASSERT, so it goes on after a failed connect and passes that error along in place of a
    // reply.
    const auto failureOfNoFrame = [] {
        FakeConnector connector;
        connector.bindAndPublish();
        connector.serve([](const std::string&) {
            // The cast puts a kind into the frame that the reader does not accept; the body is
            // ordinary, so the kind alone makes the reply invalid.
            return FakeReply{static_cast<ReplyKind>(9), "{}"};
        });
        auto client = GPGConnectorClient::connect(connector.location());
        EXPECT_TRUE(client) << client.error().message;
        const auto reply = client ? client->perform(bytesOf("request"), 10s)
                                  : Result<ReplyFrame>(fail(client.error()));
        EXPECT_FALSE(reply);
        return reply ? Error() : reply.error();
    };
    const Error english = failureOfNoFrame();
    EXPECT_EQ(english.code, static_cast<std::int64_t>(GPGConnectorClientError::invalidReply));
    EXPECT_EQ(english.message,
              "The reply on the GPG Connector's socket is not a valid reply frame.");
    EXPECT_EQ(english.errorCode, "connector.error.invalid_response");
    // The English error was collected before this object existed. A machine without a usable
    // German locale would keep giving the English text, hence the check before the comparison.
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    EXPECT_EQ(failureOfNoFrame().message,
              "Die Antwort auf dem Socket des GPG Connectors ist kein gültiger Antwortrahmen.");
}

} // namespace
} // namespace ondrik
