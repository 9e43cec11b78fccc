/*
 * Serves one TLS request and reply per connection, on its own threads. The constructor makes the
 * certificates, binds a port and starts the acceptor thread, which polls the listener and a stop
 * event and gives each accepted socket to a new thread running serve(). That thread shakes hands,
 * reads the request head, records it, asks the handler for a reply and writes it. The recorded
 * requests, the connection count, the thread list and the open sockets are shared under one mutex.
 * stop() must keep its order: join the acceptor, shut the sockets down, then join the connection
 * threads.
 */
#include "support/TestHTTPSServer.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>

namespace ondrik::testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct ConnectionFree {
    void operator()(SSL* connection) const { SSL_free(connection); }
};
struct FileFree {
    void operator()(BIO* file) const { BIO_free_all(file); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Connection = std::unique_ptr<SSL, ConnectionFree>;

// The limit is tested before each read of up to 4096 bytes, so a head can reach 16,383 + 4096 =
// 20,479 bytes.
constexpr std::size_t maximumRequestHead = std::size_t{16} * 1024;

std::string lowerCased(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char character) { return std::tolower(character); });
    return lowered;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A peer that leaves mid-reply must fail a write, not end the test run.
void blockBrokenPipeSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The issuer and subject in the context let values such as "hash" and "keyid:always" be worked
    // out from the certificates themselves, so the subject's public key must be set before this
    // runs.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

struct CertificateRequest {
    std::string commonName;
    EVP_PKEY* key = nullptr;
    // Absent for the self-signed CA.
    X509* issuer = nullptr;
    EVP_PKEY* issuerKey = nullptr;
    long serial = 1;
    std::vector<std::pair<int, std::string>> extensions;
};

Certificate makeCertificate(const CertificateRequest& request) {
    Certificate certificate(X509_new());
    X509* raw = certificate.get();
    X509_NAME* name = raw == nullptr ? nullptr : X509_get_subject_name(raw);
    // The validity runs from one hour ago to 24 hours ahead, so a slightly slow client clock is
    // accepted.
    if (name == nullptr || X509_set_version(raw, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(raw), request.serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(raw), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(raw), 24L * 3600) == nullptr ||
        X509_set_pubkey(raw, request.key) != 1 ||
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0) != 1) {
        return nullptr;
    }
    X509* issuer = request.issuer == nullptr ? raw : request.issuer;
    if (X509_set_issuer_name(raw, X509_get_subject_name(issuer)) != 1) {
        return nullptr;
    }
    for (const auto& [nid, value] : request.extensions) {
        if (!addExtension(raw, issuer, nid, value.c_str())) {
            return nullptr;
        }
    }
    EVP_PKEY* signer = request.issuerKey == nullptr ? request.key : request.issuerKey;
    // Signing comes last because the signature covers the names, key and extensions set above.
    // X509_sign returns the signature's size, so 0 is its failure value.
    if (X509_sign(raw, signer, EVP_sha256()) == 0) {
        return nullptr;
    }
    return certificate;
}

bool writeCertificate(X509* certificate, const std::string& path) {
    const std::unique_ptr<BIO, FileFree> file(BIO_new_file(path.c_str(), "w"));
    return file && PEM_write_bio_X509(file.get(), certificate) == 1;
}

std::optional<TestHTTPSRequest> parseRequest(std::string_view head) {
    TestHTTPSRequest request;
    auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
    // Without a first space, npos + 1 wraps to 0 and the second search fails as well.
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
        return std::nullopt;
    }
    request.method = requestLine.substr(0, firstSpace);
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // lineEnd is the end of the line before the one to read. The blank line that closes the head
    // has no colon and is skipped; a last line without CR LF runs to the end.
    while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
        const auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(start, lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    if (const auto hosts = request.headerValues("host"); !hosts.empty()) {
        request.host = hosts.front();
    }
    return request;
}

std::string replyHead(const TestHTTPSReply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    for (const auto& [name, value] : reply.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    // The length is that of the whole body even for a stalling reply, so the client keeps waiting
    // for the half that is not sent.
    if (reply.announceLength) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    return head + "Connection: close\r\n\r\n";
}

bool writeAll(SSL* connection, std::string_view bytes) {
    size_t written = 0;
    return bytes.empty() || SSL_write_ex(connection, bytes.data(), bytes.size(), &written) == 1;
}

} // namespace

std::vector<std::string> TestHTTPSRequest::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    const std::string wanted = lowerCased(name);
    for (const auto& [headerName, value] : headers) {
        if (lowerCased(headerName) == wanted) {
            values.push_back(value);
        }
    }
    return values;
}

// Everything above lock, acceptor aside, is set before the acceptor thread starts and read
// afterwards without locking. The members below lock change while threads run and need it held.
struct TestHTTPSServer::State {
    Handler handler;
    std::filesystem::path directory;
    Context context;
    FileDescriptor listener;
    FileDescriptor stopSignal;
    int port = 0;
    std::thread acceptor;

    mutable std::mutex lock;
    std::set<int> openSockets;
    std::vector<std::thread> connections;
    std::vector<TestHTTPSRequest> requests;
    int connectionCount = 0;

    bool makeCredentials(const std::string& host);
    bool listen();
    void acceptConnections();
    void serve(FileDescriptor socket);
    void reply(SSL* connection, int socket);
    std::optional<TestHTTPSRequest> readRequest(SSL* connection) const;
    void waitForClientOrStop(int socket) const;
    void stop();
};

bool TestHTTPSServer::State::makeCredentials(const std::string& host) {
    const Key authorityKey(EVP_EC_gen("P-256"));
    const Key serverKey(EVP_EC_gen("P-256"));
    if (!authorityKey || !serverKey) {
        return false;
    }
    const Certificate authority = makeCertificate({
        .commonName = "Ondrik Test CA",
        .key = authorityKey.get(),
        .serial = 1,
        .extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}},
    });
    if (!authority) {
        return false;
    }
    // The CA must be finished first, since its name and key identifier are copied and its key
    // signs. The wildcard covers one label: for host "a.test", "b.a.test" matches but "c.b.a.test"
    // does not.
    const Certificate server = makeCertificate({
        .commonName = host,
        .key = serverKey.get(),
        .issuer = authority.get(),
        .issuerKey = authorityKey.get(),
        .serial = 2,
        .extensions = {{NID_basic_constraints, "CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "DNS:" + host + ",DNS:*." + host},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}},
    });
    context.reset(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references, so the local certificate and key may go. The
    // certificate is set first so that OpenSSL checks the private key against it.
    return server && context && writeCertificate(authority.get(), directory / "ca.pem") &&
           SSL_CTX_use_certificate(context.get(), server.get()) == 1 &&
           SSL_CTX_use_PrivateKey(context.get(), serverKey.get()) == 1;
}

bool TestHTTPSServer::State::listen() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stopSignal.reset(::eventfd(0, EFD_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so bind picks a free one and getsockname must read it back
    // afterwards.
    if (!listener.valid() || !stopSignal.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    port = ntohs(address.sin_port);
    return true;
}

void TestHTTPSServer::State::acceptConnections() {
    // Must come before the loop: connection threads inherit the signal mask of this thread, which
    // creates them.
    blockBrokenPipeSignal();
    for (;;) {
        pollfd waits[] = {{listener.get(), POLLIN, 0}, {stopSignal.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Tested before the listener, so a stop wins over a waiting connection. An interrupted
        // poll leaves both revents at 0 and goes round again.
        if (waits[1].revents != 0) {
            return;
        }
        if (waits[0].revents == 0) {
            continue;
        }
        FileDescriptor socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.valid()) {
            continue;
        }
        const std::lock_guard guard(lock);
        // Counted before the TLS handshake, so a client that connects and then rejects the
        // certificate counts too.
        ++connectionCount;
        openSockets.insert(socket.get());
        connections.emplace_back(
            [this, owned = std::move(socket)]() mutable { serve(std::move(owned)); });
    }
}

void TestHTTPSServer::State::serve(FileDescriptor socket) {
    const Connection connection(SSL_new(context.get()));
    // SSL_set_fd leaves ownership of the descriptor here, so freeing the connection does not close
    // it a second time. A failed handshake ends without a recorded request.
    if (connection && SSL_set_fd(connection.get(), socket.get()) == 1 &&
        SSL_accept(connection.get()) == 1) {
        reply(connection.get(), socket.get());
    }
    ERR_clear_error();
    const std::lock_guard guard(lock);
    // Forgotten before it closes, so that stop() never shuts down a reused descriptor.
    openSockets.erase(socket.get());
    socket.reset();
}

void TestHTTPSServer::State::reply(SSL* connection, int socket) {
    auto request = readRequest(connection);
    if (!request) {
        return;
    }
    {
        const std::lock_guard guard(lock);
        // Recorded before the handler runs, so a test can see the request while its reply is still
        // stalling.
        requests.push_back(*request);
    }
    // Called without the lock, so handlers for several connections may run at once and may call
    // requests().
    const TestHTTPSReply answer = handler(*request);
    if (!writeAll(connection, replyHead(answer))) {
        return;
    }
    if (answer.stall) {
        // Half is rounded down: 1000 bytes send 500, 5 send 2. No close notification follows, so
        // the body is not ended cleanly.
        if (writeAll(connection, std::string_view(answer.body).substr(0, answer.body.size() / 2))) {
            waitForClientOrStop(socket);
        }
        return;
    }
    // The close notification marks the end of a body without a length.
    if (writeAll(connection, answer.body)) {
        SSL_shutdown(connection);
    }
}

std::optional<TestHTTPSRequest> TestHTTPSServer::State::readRequest(SSL* connection) const {
    std::string head;
    std::array<char, 4096> chunk{};
    // The blank line may be split across two reads, so the whole head is searched again each time.
    // A client that leaves first gives no request.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < maximumRequestHead) {
        size_t received = 0;
        if (SSL_read_ex(connection, chunk.data(), chunk.size(), &received) != 1) {
            return std::nullopt;
        }
        head.append(chunk.data(), received);
    }
    return parseRequest(head);
}

void TestHTTPSServer::State::waitForClientOrStop(int socket) const {
    pollfd waits[] = {{socket, POLLIN, 0}, {stopSignal.get(), POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
}

void TestHTTPSServer::State::stop() {
    if (stopSignal.valid()) {
        const std::uint64_t one = 1;
        // Nothing reads the event's counter, so it stays readable and wakes the acceptor and the
        // stalled connections alike.
        [[maybe_unused]] const auto written = ::write(stopSignal.get(), &one, sizeof one);
    }
    if (acceptor.joinable()) {
        acceptor.join();
    }
    std::vector<std::thread> running;
    {
        const std::lock_guard guard(lock);
        // Shutting down unblocks threads waiting in OpenSSL reads or writes; the descriptors stay
        // open for serve() to close.
        for (const int socket : openSockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
        running.swap(connections);
    }
    // Joined without the lock, because serve() needs it to finish.
    for (auto& connection : running) {
        connection.join();
    }
}

TestHTTPSServer::TestHTTPSServer(const std::string& host, Handler handler)
    : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    std::string pattern = "/tmp/ondrik-https.XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. On
    // failure directory stays empty and the destructor has nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    state_->directory = pattern;
    if (!state_->makeCredentials(host) || !state_->listen()) {
        ADD_FAILURE() << "the test HTTPS server could not start";
        return;
    }
    // Started last, because the thread uses the context and both descriptors without a lock. The
    // raw pointer holds, as the destructor joins before state_ is freed.
    state_->acceptor = std::thread([state = state_.get()] { state->acceptConnections(); });
}

TestHTTPSServer::~TestHTTPSServer() {
    state_->stop();
    if (!state_->directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(state_->directory, ignored);
    }
}

int TestHTTPSServer::port() const {
    return state_->port;
}

std::string TestHTTPSServer::certificateAuthorityFile() const {
    return (state_->directory / "ca.pem").string();
}

std::vector<TestHTTPSRequest> TestHTTPSServer::requests() const {
    const std::lock_guard guard(state_->lock);
    return state_->requests;
}

int TestHTTPSServer::connectionCount() const {
    const std::lock_guard guard(state_->lock);
    return state_->connectionCount;
}

} // namespace ondrik::testing
