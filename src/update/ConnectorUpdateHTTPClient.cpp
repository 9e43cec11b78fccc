/*
 * Loads one URL over https on a worker thread and hands a single outcome to the completion. load
 * starts run, which calls transfer; that makes one GET per hop through a Session and follows
 * redirects itself while they stay on the same origin. libcurl's callbacks fill a Hop and can stop
 * the transfer. finish records whichever comes first, the transfer's result or a cancel, and
 * ignores the other; lock_ guards this shared state, and the callbacks poll it to notice a cancel.
 */
#include "update/ConnectorUpdateHTTPClient.h"

#include "platform/AsciiText.h"
#include "update/ConnectorUpdateTransportError.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <curl/curl.h>
#include <memory>
#include <pthread.h>
#include <string_view>

namespace ondrik {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyRelease>;

struct ListRelease {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, ListRelease>;

// Concurrent first callers wait for the one initialisation. Its status is kept, so a failure is
// reported to every later load without another try.
CURLcode initializeCurlOnce() {
    static std::once_flag once;
    static CURLcode status = CURLE_OK;
    std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return status;
}

Error curlError(CURLcode code, std::string_view detail) {
    // The detail follows libcurl's own text, as in "Timeout was reached: no data for 5000 ms".
    std::string message = curl_easy_strerror(code);
    if (!detail.empty()) {
        message.append(": ").append(detail);
    }
    return Error{"CURLE", static_cast<std::int64_t>(code), std::move(message)};
}

Error cancellationError() {
    return Error{ConnectorUpdateHTTPClient::cancellationDomain, 0,
                 "The update transfer was cancelled."};
}

// The value of a "Name: value" header line when its name is `name` (lower case).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    // Only the first colon splits the line, so the colons of a URL in a Location value are kept.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || AsciiText::lowerCased(line.substr(0, colon)) != name) {
        return std::nullopt;
    }
    return AsciiText::trimmed(line.substr(colon + 1), " \t\r\n");
}

// "HTTP/1.1 302 Found" or "HTTP/2 200".
long statusOf(std::string_view statusLine) {
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    // At most three characters are read: "HTTP/2 200" gives 200. Text that is not a number leaves
    // 0, which is no redirect status.
    const std::string_view digits = statusLine.substr(space + 1, 3);
    long status = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), status);
    return status;
}

// Other 3xx codes, such as 304, are returned to the caller as ordinary responses.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool append(CurlList& list, const std::string& line) {
    // libcurl copies the line and returns the head of the list. For a list that already has
    // entries the head is the one list owns, so ownership is set only on the first append. On
    // failure the existing entries stay owned.
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) {
        return false;
    }
    if (!list) {
        list.reset(extended);
    }
    return true;
}

// The lengths 4 and 3 include the literal's closing NUL in the searched set. Without them a NUL
// would pass and c_str() would cut the header line there.
bool isHeaderSafe(const std::string& name, const std::string& value) {
    // A line break, NUL or colon in a name, or a line break or NUL in a value, would smuggle
    // in header lines of the caller's choosing.
    return !name.empty() && name.find_first_of(":\r\n", 0, 4) == std::string::npos &&
           value.find_first_of("\r\n", 0, 3) == std::string::npos;
}

// Every hop asks for JSON; the caller's own Accept is replaced, its other headers kept.
Result<CurlList> requestHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    CurlList list;
    for (const auto& [name, value] : headers) {
        // Tested before Accept is skipped, so an unusable Accept also fails the request instead of
        // vanishing.
        if (!isHeaderSafe(name, value)) {
            return fail(curlError(CURLE_BAD_FUNCTION_ARGUMENT, "header " + name));
        }
        if (AsciiText::lowerCased(name) == "accept") {
            continue;
        }
        // libcurl reads "Name:" as "remove this header" and "Name;" as "send it empty".
        std::string line = name;
        // "X-Test" with value "a" becomes "X-Test: a"; with an empty value it becomes "X-Test;".
        line.append(value.empty() ? ";" : ": ").append(value);
        if (!append(list, line)) {
            return fail(curlError(CURLE_OUT_OF_MEMORY, {}));
        }
    }
    if (!append(list, "Accept: application/json")) {
        return fail(curlError(CURLE_OUT_OF_MEMORY, {}));
    }
    return list;
}

Result<CurlList> listOf(const std::vector<std::string>& lines) {
    CurlList list;
    for (const auto& line : lines) {
        if (!append(list, line)) {
            return fail(curlError(CURLE_OUT_OF_MEMORY, {}));
        }
    }
    return list;
}

// A peer that closes early must not end the process: with CURLOPT_NOSIGNAL, libcurl leaves
// SIGPIPE to the program, and blocked on this thread a broken pipe is only an EPIPE error.
void blockBrokenPipeSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// What a finished hop tells transfer: a location means go on to the next URL, none means this is
// the final response.
struct HopResult {
    long statusCode = 0;
    // Only for a redirect the client may follow; its body is never read.
    std::optional<std::string> location;
    std::string body;
};

// What the callbacks of one GET see and collect; they all run on the worker thread.
struct Hop {
    Hop(const std::function<bool()>& cancelled, std::int64_t limit, std::chrono::milliseconds stall)
        : isCancelled(cancelled), maximumBytes(limit), stallTimeout(stall) {}

    // A reference to the function in transfer's frame, which outlives each Hop.
    const std::function<bool()>& isCancelled;
    std::int64_t maximumBytes;
    std::chrono::milliseconds stallTimeout;
    // Starts at construction, so the time spent connecting counts towards the stall limit too.
    Clock::time_point lastActivity = Clock::now();
    std::optional<std::string> location;
    long statusCode = 0;
    bool headComplete = false;
    bool stoppedAtRedirect = false;
    std::optional<std::int64_t> announcedLength;
    // Why a callback stopped the transfer; libcurl itself would report only a general write or
    // abort error.
    std::optional<Error> refusal;
    std::string body;

    bool takeHeaderLine(std::string_view line);
    bool completeHead();
    bool takeBody(std::string_view chunk);
    bool keepGoing();
};

bool Hop::takeHeaderLine(std::string_view line) {
    lastActivity = Clock::now();
    // Trailer lines after a chunked body also arrive here and must not alter the finished head.
    if (headComplete) {
        return true;
    }
    // Each status line opens a new head, so fields gathered from an interim response are dropped.
    if (line.starts_with("HTTP/")) {
        statusCode = statusOf(line);
        location.reset();
        announcedLength.reset();
        return true;
    }
    if (AsciiText::trimmed(line, " \t\r\n").empty()) {
        return completeHead();
    }
    if (const auto value = headerValue(line, "location")) {
        location = std::string(*value);
    } else if (const auto length = headerValue(line, "content-length")) {
        std::int64_t number = 0;
        const std::errc error =
            std::from_chars(length->data(), length->data() + length->size(), number).ec;
        // A length too big for 64 bits counts as the largest number, so it is refused as too large
        // under any smaller limit. A value that is no number is ignored, and takeBody still counts
        // the actual bytes.
        if (error == std::errc::result_out_of_range) {
            number = INT64_MAX;
        }
        if (error != std::errc::invalid_argument) {
            announcedLength = number;
        }
    }
    return true;
}

bool Hop::completeHead() {
    // An interim 1xx head; the real one follows.
    if (statusCode >= 100 && statusCode < 200) {
        return true;
    }
    headComplete = true;
    // Comes before the length test, so a redirect is followed however large its body claims to be.
    // Returning false makes libcurl abort the transfer; stoppedAtRedirect lets Session::get tell
    // this from a failure.
    if (isRedirectStatus(statusCode) && location) {
        stoppedAtRedirect = true;
        return false;
    }
    if (announcedLength && *announcedLength > maximumBytes) {
        refusal = ConnectorUpdateTransportError::responseTooLarge(maximumBytes).toError();
        return false;
    }
    return true;
}

bool Hop::takeBody(std::string_view chunk) {
    lastActivity = Clock::now();
    if (isCancelled()) {
        return false;
    }
    // The subtraction cannot wrap: load refuses a negative limit, and body never grows past it.
    // With a limit of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 refused.
    if (static_cast<std::uint64_t>(maximumBytes) - body.size() < chunk.size()) {
        refusal = ConnectorUpdateTransportError::responseTooLarge(maximumBytes).toError();
        return false;
    }
    body.append(chunk);
    return true;
}

// libcurl calls this regularly even when no data arrives, so a cancel or a stall is noticed on a
// silent connection.
bool Hop::keepGoing() {
    if (isCancelled()) {
        return false;
    }
    if (Clock::now() - lastActivity > stallTimeout) {
        refusal = curlError(CURLE_OPERATION_TIMEDOUT,
                            "no data for " + std::to_string(stallTimeout.count()) + " ms");
        return false;
    }
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    const size_t length = size * count;
    // Returning another count than libcurl passed makes it abort the transfer.
    return static_cast<Hop*>(context)->takeHeaderLine(std::string_view(data, length)) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
    const size_t length = size * count;
    return static_cast<Hop*>(context)->takeBody(std::string_view(data, length)) ? length : 0;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(context)->keepGoing() ? 0 : 1;
}

// One easy handle for all hops of a load, with the settings they share.
class Session {
public:
    Session() : handle_(curl_easy_init()) {}

    Result<void> configure(const UpdateSessionConfiguration& configuration,
                           const UpdateRequest& request);
    Result<HopResult> get(const UpdateURL& url, Hop& hop, Clock::time_point deadline);

private:
    EasyHandle handle_;
    // libcurl keeps pointers to both lists and to the error buffer without copying them, so they
    // must live here for as long as the handle is used.
    CurlList headers_;
    CurlList connectTo_;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

Result<void> Session::configure(const UpdateSessionConfiguration& configuration,
                                const UpdateRequest& request) {
    if (!handle_) {
        return fail(curlError(CURLE_FAILED_INIT, {}));
    }
    auto headers = requestHeaders(request.headers);
    auto connectTo = listOf(configuration.connectTo);
    if (!headers) {
        return fail(std::move(headers).error());
    }
    if (!connectTo) {
        return fail(std::move(connectTo).error());
    }
    // Moved into the members before the options are set, because the options take the members'
    // pointers.
    headers_ = std::move(*headers);
    connectTo_ = std::move(*connectTo);
    CURL* handle = handle_.get();
    // Only https, for the request and any redirect; nothing is remembered between hops
    // (no cookie engine, no HSTS or alt-svc cache), and the client follows redirects itself.
    const CURLcode results[] = {
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer_.data()),
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"),
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L),
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_.get()),
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo_.get()),
        // A proxy's answer to CONNECT would otherwise read as the server's response head.
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader),
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody),
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress),
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L),
    };
    // An option this libcurl does not support fails the load, so a transfer cannot start without,
    // say, its restriction to https.
    for (const CURLcode result : results) {
        if (result != CURLE_OK) {
            return fail(curlError(result, {}));
        }
    }
    // With no file named, libcurl's default certificate authorities stay in use.
    if (!configuration.certificateAuthorityFile.empty()) {
        const CURLcode result = curl_easy_setopt(handle, CURLOPT_CAINFO,
                                                 configuration.certificateAuthorityFile.c_str());
        if (result != CURLE_OK) {
            return fail(curlError(result, {}));
        }
    }
    return {};
}

Result<HopResult> Session::get(const UpdateURL& url, Hop& hop, Clock::time_point deadline) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // This test must come first: libcurl reads a timeout of 0 as no limit at all. The deadline is
    // shared by all hops, so after a first hop of 20 seconds out of 60, the second gets 40.
    if (remaining.count() <= 0) {
        return fail(curlError(CURLE_OPERATION_TIMEDOUT, "the whole transfer took too long"));
    }
    CURL* handle = handle_.get();
    const CURLcode results[] = {
        curl_easy_setopt(handle, CURLOPT_URL, url.text.c_str()),
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())),
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop),
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop),
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &hop),
    };
    for (const CURLcode result : results) {
        if (result != CURLE_OK) {
            return fail(curlError(result, {}));
        }
    }
    const CURLcode result = curl_easy_perform(handle);
    // A callback that stops the transfer also makes result an error, so the hop's own reasons are
    // looked at before it.
    if (hop.refusal) {
        return fail(std::move(*hop.refusal));
    }
    if (hop.stoppedAtRedirect) {
        return HopResult{hop.statusCode, std::move(hop.location), {}};
    }
    // A cancelled transfer ends here as well; finish then ignores this error, because the
    // cancellation is already recorded.
    if (result != CURLE_OK) {
        return fail(curlError(result, errorBuffer_.data()));
    }
    if (!hop.headComplete) {
        return ConnectorUpdateTransportError::invalidResponse();
    }
    return HopResult{hop.statusCode, std::nullopt, std::move(hop.body)};
}

} // namespace

ConnectorUpdateHTTPClient::ConnectorUpdateHTTPClient(UpdateSessionConfiguration configuration,
                                                     std::int64_t maximumBytes,
                                                     std::int64_t maximumRedirects)
    : configuration_(std::move(configuration)), maximumBytes_(maximumBytes),
      maximumRedirects_(maximumRedirects) {}

ConnectorUpdateHTTPClient::~ConnectorUpdateHTTPClient() {
    // Makes a running transfer stop at its next callback, so the join below need not wait for the
    // full timeout.
    cancel();
    if (!worker_.joinable()) {
        return;
    }
    // The completion may drop the last owner of the client; the worker touches nothing of
    // it after that, so it may finish on its own.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void ConnectorUpdateHTTPClient::load(UpdateRequest request, Completion completion) {
    // takeBody computes with the limit as an unsigned number, so a negative one must not get that
    // far. The completion runs on the caller's thread here, as it does for a refused second load.
    if (maximumBytes_ < 0 || maximumRedirects_ < 0) {
        completion(ConnectorUpdateTransportError::invalidSizeLimit());
        return;
    }
    std::unique_lock guard(lock_);
    // One client, one request: after a cancel or a first load nothing more goes out.
    if (isStarted_ || isFinished_) {
        // Released first, because the completion may call cancel, which takes lock_ itself.
        guard.unlock();
        completion(fail(cancellationError()));
        return;
    }
    isStarted_ = true;
    // lock_ is still held, and the worker needs it in finish before it can run the completion. A
    // completion that destroys the client therefore finds worker_ already assigned.
    worker_ = std::thread([this, request = std::move(request), completion = std::move(completion)] {
        run(request, completion);
    });
}

void ConnectorUpdateHTTPClient::cancel() {
    // Only records the outcome; the worker sees it through isFinished. Before load it makes that
    // load fail, and after a finished transfer it changes nothing.
    finish(fail(cancellationError()));
}

bool ConnectorUpdateHTTPClient::isSameOrigin(const UpdateURL& a, const UpdateURL& b) {
    const auto isHTTPS = [](const UpdateURL& url) {
        return AsciiText::lowerCased(url.scheme) == "https";
    };
    const auto host = [](const UpdateURL& url) {
        return url.host ? std::optional(AsciiText::lowerCased(*url.host)) : std::nullopt;
    };
    const auto hasCredentials = [](const UpdateURL& url) { return url.hasUser || url.hasPassword; };
    return isHTTPS(a) && isHTTPS(b) && host(a) == host(b) &&
           a.port.value_or(443) == b.port.value_or(443) && !hasCredentials(a) && !hasCredentials(b);
}

void ConnectorUpdateHTTPClient::run(const UpdateRequest& request, const Completion& completion) {
    blockBrokenPipeSignal();
    // When a cancel came first, this result is dropped and takeOutcome returns the cancellation;
    // either way an outcome exists by then.
    finish(transfer(request));
    completion(takeOutcome());
}

Result<ConnectorUpdateHTTPResponse>
ConnectorUpdateHTTPClient::transfer(const UpdateRequest& request) const {
    if (const CURLcode status = initializeCurlOnce(); status != CURLE_OK) {
        return fail(curlError(status, "global initialisation"));
    }
    Session session;
    if (auto configured = session.configure(configuration_, request); !configured) {
        return fail(configured.error());
    }
    // One deadline for the whole chain of redirects, from the shorter of the two timeouts.
    const auto deadline = Clock::now() + std::min(configuration_.transferTimeout, request.timeout);
    const std::function<bool()> isCancelled = [this] { return isFinished(); };
    UpdateURL current = request.url;
    std::int64_t redirectCount = 0;
    while (!isCancelled()) {
        // A new Hop per request, so no status, location or body carries over and the stall clock
        // restarts.
        Hop hop(isCancelled, maximumBytes_, configuration_.stallTimeout);
        auto result = session.get(current, hop, deadline);
        if (!result) {
            return fail(std::move(result).error());
        }
        // The final response may have any status, 404 included; judging it is left to the caller.
        if (!result->location) {
            return ConnectorUpdateHTTPResponse{std::move(result->body), result->statusCode,
                                               current};
        }
        auto target = current.resolve(*result->location);
        // Each target is compared with the hop before it, so the chain as a whole stays on the
        // origin of the request.
        if (!target || !isSameOrigin(current, *target)) {
            return ConnectorUpdateTransportError::redirectRejected();
        }
        // With a maximum of 5 the sixth redirect fails; with 0 the first one does.
        if (++redirectCount > maximumRedirects_) {
            return ConnectorUpdateTransportError::tooManyRedirects();
        }
        current = std::move(*target);
    }
    return fail(cancellationError());
}

bool ConnectorUpdateHTTPClient::isFinished() const {
    const std::lock_guard guard(lock_);
    return isFinished_;
}

void ConnectorUpdateHTTPClient::finish(Result<ConnectorUpdateHTTPResponse> outcome) {
    const std::lock_guard guard(lock_);
    // The first outcome stands. Setting isFinished_ also tells the callbacks to stop and load to
    // refuse.
    if (isFinished_) {
        return;
    }
    isFinished_ = true;
    outcome_.emplace(std::move(outcome));
}

Result<ConnectorUpdateHTTPResponse> ConnectorUpdateHTTPClient::takeOutcome() {
    const std::lock_guard guard(lock_);
    // Needs an outcome recorded by finish, and works once, since it leaves outcome_ empty.
    Result<ConnectorUpdateHTTPResponse> outcome = std::move(*outcome_);
    outcome_.reset();
    return outcome;
}

} // namespace ondrik
