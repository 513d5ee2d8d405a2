#include "biz_common/vrel-business/src/vrelhttpmanager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <Poco/CountingStream.h>
#include <Poco/Crypto/RSADigestEngine.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Exception.h>
#include <Poco/InflatingStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <QString>

#include "base/log/log.h"
#include "biz_common/tls_client/tls_client.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_proxy.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "platform/logged_url.h"
#include "platform/socket_errors.h"

namespace {

constexpr size_t kReadBlock = 8192;

std::string headerOr(const Poco::Net::HTTPResponse &response, const std::string &name) {
    return response.has(name) ? response.get(name) : std::string();
}

// The failures of the TLS layer: a certificate that does not verify, a
// handshake that breaks off. Either can be someone in the path.
bool isTlsFailure(const std::string &name) {
    static const char *const kSslNames[] = {"SSL Exception",
                                            "SSL context exception",
                                            "Certificate exception",
                                            "No certificate",
                                            "Invalid certficate",
                                            "Certificate validation error",
                                            "SSL connection unexpectedly closed"};
    return std::any_of(std::begin(kSslNames), std::end(kSslNames), [&name](const char *ssl) { return name == ssl; });
}

// The time one attempt may take: one bound for its connect and TLS handshake,
// and the request's due time for the whole answer, inflated. The socket's own
// time-outs are not enough: they bound each wait, not their sum, and the TLS
// layer waits once more after the socket gives up. When a bound passes, the
// attempt's sockets are shut down, which wakes a blocked connect, handshake or
// read on either kind of session, and a socket the attempt opens afterwards
// fails at once. The watcher is joined before the attempt ends.
class AttemptDeadline {
public:
    enum class Expired { None, Connecting, Answering };

    AttemptDeadline(std::shared_ptr<VrelRequestSockets> sockets, std::chrono::steady_clock::time_point connectDue,
                    std::chrono::steady_clock::time_point answerDue)
        : sockets_(std::move(sockets)), connectDue_(connectDue), answerDue_(answerDue), watcher_([this] { watch(); }) {}
    ~AttemptDeadline() { stop(); }
    AttemptDeadline(const AttemptDeadline &) = delete;
    AttemptDeadline &operator=(const AttemptDeadline &) = delete;

    // The connection stands (through the handshake): from now on the answer's bound.
    void connected() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
        }
        wake_.notify_all();
    }
    bool wasConnected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (watcher_.joinable()) {
            watcher_.join();
        }
    }

    Expired expired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_until(lock, connectDue_, [this] { return done_ || connected_; })) {
            expired_ = Expired::Connecting;
        } else if (!wake_.wait_until(lock, answerDue_, [this] { return done_; })) {
            expired_ = Expired::Answering;
        }
        if (expired_ != Expired::None) {
            lock.unlock();
            sockets_->cancelAll();
        }
    }

    const std::shared_ptr<VrelRequestSockets> sockets_;
    const std::chrono::steady_clock::time_point connectDue_;
    const std::chrono::steady_clock::time_point answerDue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool connected_ = false;
    bool done_ = false;
    Expired expired_ = Expired::None;
    std::thread watcher_; // last: it starts once the members above exist
};

std::string pathAndQuery(const std::string &url) {
    try {
        return Poco::URI(url).getPathAndQuery();
    } catch (const Poco::Exception &) {
        return std::string();
    }
}

// Named by the operation (its method and API path), which says whose list
// outgrew the bound.
[[noreturn]] void refuseTooLarge(const VrelHttpRequest &request, const std::string &fullUrl) {
    const std::string path = request.isFixedUrl() ? pathAndQuery(fullUrl) : request.getPath();
    LOG_ERROR(LogModule::Global) << "answer refused, larger than " << VrelHttpManager::kMaxAnswerBytes
                                 << " bytes: " << request.getMethod() << " " << path.substr(0, path.find('?'))
                                 << ", url: " << platform::loggedUrl(fullUrl);
    throw Poco::RangeException("answer larger than the bound");
}

// Reads the answer's body into `out` in blocks of 8 KiB, inflating a gzip body
// as it arrives. After every block: an answer past the bound, as sent or as
// inflated, is refused, and so is one whose time is up; a small gzip body can
// inflate to gigabytes long after the socket's last byte.
void readAnswer(const Poco::Net::HTTPResponse &head, std::istream &in, std::string &out, AttemptDeadline &deadline,
                const VrelHttpRequest &request, const std::string &fullUrl) {
    if (head.hasContentLength() && head.getContentLength64() > static_cast<int64_t>(VrelHttpManager::kMaxAnswerBytes)) {
        refuseTooLarge(request, fullUrl);
    }
    Poco::CountingInputStream sent(in);
    const bool gzip = head.has("Content-Encoding") && head.get("Content-Encoding") == "gzip";
    std::unique_ptr<Poco::InflatingInputStream> inflater;
    if (gzip) {
        inflater = std::make_unique<Poco::InflatingInputStream>(sent, Poco::InflatingStreamBuf::STREAM_GZIP);
        // A corrupt body is an error, not a short answer.
        inflater->exceptions(std::ios::badbit);
    }
    std::istream &body = gzip ? static_cast<std::istream &>(*inflater) : static_cast<std::istream &>(sent);
    char buffer[kReadBlock];
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0) {
        out.append(buffer, static_cast<size_t>(body.gcount()));
        if (out.size() > VrelHttpManager::kMaxAnswerBytes ||
            static_cast<size_t>(sent.chars()) > VrelHttpManager::kMaxAnswerBytes) {
            refuseTooLarge(request, fullUrl);
        }
        if (deadline.expired() != AttemptDeadline::Expired::None) {
            throw Poco::TimeoutException("no complete answer within the time-out");
        }
    }
    if (gzip) {
        LOG_INFO(LogModule::Global) << formatPrintf("Http in gzip mode, url: %s, kvra-trace-id:%s",
                                                    platform::loggedUrl(fullUrl).c_str(),
                                                    headerOr(head, "kvra-trace-id").c_str());
    }
}

} // namespace

bool IsEnvVarSet(const std::u16string &name) {
    std::string narrow = QString::fromStdU16String(name).toStdString();
    if (std::getenv(narrow.c_str()) != nullptr) {
        LOG_INFO(LogModule::Global) << "EnvironmentVariable: " << narrow << " is set.";
        return true;
    }
    return false;
}

VrelHttpManager::VrelHttpManager() {
    Poco::ThreadPool &pool = Poco::ThreadPool::defaultPool();
    pool.addCapacity(100);
    LOG_INFO(LogModule::Global) << "thread pool capacity:" << pool.capacity();
    LOG_INFO(LogModule::Global) << "domestic";
    VrelDeployment d = VrelDeployment::current();
    addresses_ = {d.apiAddresses[0], d.apiAddresses[1],
                  IsEnvVarSet(u"TEST_SERVER_IP") ? d.testFallbackAddress : d.apiAddresses[2]};
}

void VrelHttpManager::setAddresses(const std::array<std::string, 3> &addresses) {
    addresses_ = addresses;
}

bool VrelHttpManager::isHttpsAddress(int32_t index) const {
    return index >= 0 && index <= maxAddressIndex_ &&
           Poco::icompare(addresses_[static_cast<size_t>(index)].substr(0, 8), "https://") == 0;
}

void VrelHttpManager::init(bool disibleNetworkSwitch) {
    // The server certificate is verified against the system store and the
    // deployment's CA bundle; an invalid certificate ends the connection. The
    // stores are read at the first HTTPS request, not here before the window.
    TlsClient::install(VrelDeployment::current().caFile);
    disibleNetworkSwitch_ = disibleNetworkSwitch;
    sockets_->reopen();
    inited_ = true;
}

void VrelHttpManager::uninit() {
    // First: a request that fails now must not start its next attempt.
    inited_ = false;
    if (!waitForPool(kShutdownWait, sockets_)) {
        LOG_WARN(LogModule::Global) << "requests still running after " << kShutdownWait.count() << " ms at shut-down";
    }
}

bool VrelHttpManager::waitForPool(std::chrono::milliseconds bound, const std::shared_ptr<VrelRequestSockets> &cancel) {
    // Not joinAll(): it holds the pool's lock while it waits, and a request that
    // fails over starts its next attempt on the pool from inside its task, which
    // needs that lock, so both would wait for ever. The busy count takes the
    // lock only for a moment, and never passes through zero during a retry: the
    // next attempt is running before the failed one ends.
    Poco::ThreadPool &pool = Poco::ThreadPool::defaultPool();
    const bool bounded = bound != std::chrono::milliseconds::max();
    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::microseconds(50);
    while (true) {
        if (cancel) {
            // Again on every look: a socket being connected during the last one
            // could not be shut down yet.
            cancel->cancelAll();
        }
        if (pool.used() == 0) {
            return true;
        }
        if (bounded && std::chrono::steady_clock::now() - start >= bound) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

void VrelHttpManager::sendRequest2(VrelHttpRequest &request, VrelHttpCallback callback, bool logResponseContent,
                                   bool usePluginKey) {
    auto refuse = [&callback](const char *why) {
        LOG_INFO(LogModule::Global) << why;
        if (callback) {
            callback(VrelHttpResponse{});
        }
    };
    if (!inited_) {
        return refuse("http manager not inited");
    }
    if (request.getPath().empty() && request.getFullUrl().empty()) {
        return refuse("query path is empty");
    }
    if (request.nonceFailed()) {
        return refuse("no secure nonce, request not sent");
    }
    uint32_t count = ++requestCount_;
    if (count != 0 && count % 100 == 0) {
        LOG_INFO(LogModule::Global) << "request count:" << count;
        int32_t index = currentAddressIndex_.load();
        if (index > 0) {
            LOG_INFO(LogModule::Global) << "Reset address index, current:" << index;
            resetAddressIndex();
        }
    }
    int32_t number = requestNumber_.load();
    request.ensureContentLength();
    if (usePluginKey) {
        request.sign();
    } else {
        request.signAlt();
    }
    auto *runnable = new VrelHttpRunnable2(request, std::move(callback), number, logResponseContent);
    try {
        Poco::ThreadPool::defaultPool().start(*runnable);
    } catch (const Poco::NoThreadAvailableException &) {
        VrelHttpCallback cb = std::move(runnable->callback_);
        delete runnable;
        LOG_INFO(LogModule::Global) << "thread pool exhausted";
        if (cb) {
            cb(VrelHttpResponse{});
        }
    }
}

void VrelHttpManager::sendRequestSync(VrelHttpRequest &request, VrelHttpCallback callback, bool logResponseContent) {
    if (request.nonceFailed()) {
        LOG_INFO(LogModule::Global) << "no secure nonce, request not sent";
        if (callback) {
            callback(VrelHttpResponse{});
        }
        return;
    }
    // Without a length a server waits for the body of a bodiless write until
    // one side gives up.
    request.ensureContentLength();
    request.signAlt();
    int32_t number = requestNumber_.load();
    (new VrelHttpRunnable2(request, std::move(callback), number, logResponseContent))->run();
}

int32_t VrelHttpManager::getCurrentAddress(std::string &address) const {
    int32_t index = currentAddressIndex_.load();
    address = addresses_[static_cast<size_t>(index)];
    return index;
}

int32_t VrelHttpManager::httpsAddressFrom(int32_t from, std::string &address) const {
    for (int32_t index = std::max(from, 0); index <= maxAddressIndex_; ++index) {
        if (isHttpsAddress(index)) {
            address = addresses_[static_cast<size_t>(index)];
            return index;
        }
    }
    return -1;
}

void VrelHttpManager::resetAddressIndex() {
    ++requestNumber_;
    currentAddressIndex_ = 0;
}

bool VrelHttpManager::switchAddressIndex(int32_t index, int32_t number) {
    if (index < 0 || index > maxAddressIndex_) {
        LOG_INFO(LogModule::Global) << "invalid address index:" << index;
        return false;
    }
    if (number != requestNumber_.load()) {
        LOG_INFO(LogModule::Global) << "request number not match, current:" << requestNumber_.load()
                                    << ", requestIndex:" << number;
        return false;
    }
    if (currentAddressIndex_.load() < index) {
        currentAddressIndex_ = index;
        return true;
    }
    LOG_INFO(LogModule::Global) << "no need to switch address, currentIndex: " << currentAddressIndex_.load()
                                << ", index:" << index;
    return false;
}

bool VrelHttpManager::retryRequest(VrelHttpRunnable2 &runnable) {
    if (!inited_) {
        LOG_INFO(LogModule::Global) << "http manager not inited";
        return false;
    }
    auto *copy = new VrelHttpRunnable2(runnable);
    try {
        Poco::ThreadPool::defaultPool().start(*copy);
        return true;
    } catch (const Poco::NoThreadAvailableException &) {
        delete copy;
        LOG_INFO(LogModule::Global) << "thread pool exhausted";
        return false;
    }
}

VrelHttpRunnable2::VrelHttpRunnable2(const VrelHttpRequest &request, VrelHttpCallback callback, int32_t requestNumber,
                                     bool logResponseContent)
    : request_(request), callback_(std::move(callback)), logResponseContent_(logResponseContent),
      requestNumber_(requestNumber) {}

VrelHttpRunnable2::VrelHttpRunnable2(const VrelHttpRunnable2 &other)
    : Poco::Runnable(), Poco::RefCountedObject(), request_(other.request_), callback_(other.callback_),
      logResponseContent_(other.logResponseContent_), retryTimes_(other.retryTimes_),
      requestNumber_(other.requestNumber_), due_(other.due_), httpsFrom_(other.httpsFrom_) {}

void VrelHttpRunnable2::answer(const VrelHttpResponse &response) {
    VrelHttpCallback callback = std::move(callback_);
    callback_ = nullptr;
    if (!callback) {
        return;
    }
    try {
        callback(response);
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "business callback threw: " << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "business callback threw";
    }
}

void VrelHttpRunnable2::run() {
    std::unique_ptr<VrelHttpRunnable2> self(this);
    try {
        execute();
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << "Http request error: " << e.what();
        answer(VrelHttpResponse{});
    } catch (...) {
        LOG_ERROR(LogModule::Global) << "Http request error: unknown exception";
        answer(VrelHttpResponse{});
    }
}

void VrelHttpRunnable2::execute() {
    VrelHttpManager *manager = VrelBusinessEntry::getHttpManager();
    if (!manager->isInited()) {
        LOG_INFO(LogModule::Global) << "the http manager is uninited";
        return answer(VrelHttpResponse{});
    }
    std::string address;
    int32_t index = manager->getCurrentAddress(address);
    if (request_.isConfidential() && !noNeedSwitchAddress(manager->isNetworkSwitchDisabled()) &&
        Poco::icompare(address.substr(0, 7), "http://") == 0) {
        // The transport came down to the plain address, perhaps for another
        // request's sake and long ago: a request with secrets tries the https
        // addresses in order instead, without moving the transport, and is
        // refused only when none of them answers.
        index = manager->httpsAddressFrom(httpsFrom_, address);
        if (index < 0) {
            LOG_ERROR(LogModule::Global) << "confidential request refused, no https address answered: "
                                         << request_.getPath();
            return answer(VrelHttpResponse{});
        }
    }
    request_.setRemoteAddress(index, address);
    const std::string fullUrl = request_.getFullUrl();
    const std::string pq = pathAndQuery(fullUrl);
    const bool isEventReport = pq == VrelApiPath::kEventReport;
    if (!isEventReport) {
        LOG_INFO(LogModule::Global) << "Http request url: " << platform::loggedUrl(fullUrl);
    }
    VrelHttpResponse response;
    try {
        const std::string scheme = request_.getScheme();
        if (scheme != "https" && scheme != "http") {
            throw Poco::UnknownURISchemeException("unknown URL scheme: " + scheme);
        }
        if (!request_.isHttps() && request_.isConfidential()) {
            // Codes, tokens and personal data never travel unencrypted, whatever
            // made the transport come down to a plain address.
            LOG_ERROR(LogModule::Global) << "confidential request refused over plain http: " << request_.getPath();
            return answer(response);
        }
        Poco::URI uri(fullUrl);
        Poco::Net::Context::Ptr context;
        if (request_.isHttps()) {
            context = TlsClient::trustedContext();
            if (!context) {
                throw Poco::IllegalStateException("the TLS client is not set up");
            }
        }
        // Counted from here: the first request of the process loads the trust
        // store above, which says nothing of the network.
        const auto connecting = std::chrono::steady_clock::now();
        if (!due_) {
            const int64_t own = request_.getTimeout();
            due_ = connecting + (own > 0 ? std::chrono::microseconds(own) : manager->defaultTimeout());
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*due_ - connecting);
        if (left.count() <= 0) {
            throw Poco::TimeoutException("no time left for another attempt");
        }
        // Half of what is left when another address could still be tried, so
        // that a silent one leaves the next the other half; all of it otherwise.
        const int32_t next = request_.getAddressIndex() + 1;
        const bool mayFailOver = !noNeedSwitchAddress(manager->isNetworkSwitchDisabled()) && next <= 2 &&
                                 retryTimes_ <= 3 && (manager->isHttpsAddress(next) || !request_.isConfidential());
        const auto connectBound = mayFailOver ? left / 2 : left;
        // The manager's shut-down ends the request through its socket, and so
        // does this attempt's deadline.
        auto attemptSockets = std::make_shared<VrelRequestSockets>();
        std::unique_ptr<Poco::Net::HTTPClientSession> session =
            manager->sockets()->makeSession(uri, context, {attemptSockets}, vrelProxyFor(fullUrl));
        session->setTimeout(Poco::Timespan(connectBound.count()), Poco::Timespan(left.count()),
                            Poco::Timespan(left.count()));
        // Declared after the session: stopped before the socket is closed.
        AttemptDeadline deadline(attemptSockets, connecting + connectBound, *due_);
        Poco::Net::HTTPResponse httpResponse;
        try {
            std::istream *in = nullptr;
            for (;;) {
                // The session adds its Host line, and through a proxy its own
                // headers, to what it sends: a retry, or the answer to a
                // proxy's challenge, starts from the request as built.
                VrelHttpRequest wire(request_);
                std::ostream &out = session->sendRequest(wire);
                // The TLS layer gives a handshake up at its socket's time-out without
                // a word, and the request goes on as if connected: an address that
                // never completed the handshake would then never be failed over.
                // Its socket is shut down first, or the session's end would try to
                // send the request again, through the handshake, for as long again.
                if (request_.isHttps() && !Poco::Net::SecureStreamSocket(session->socket()).havePeerCertificate()) {
                    attemptSockets->cancelAll();
                    throw Poco::TimeoutException("no TLS handshake within the time-out");
                }
                deadline.connected();
                const std::string method = request_.getMethod();
                if (method == "POST" || method == "PUT" || method == "PATCH") {
                    if (const auto &file = request_.getBodyFile()) {
                        if (const int error = file->read([&out](const char *data, size_t size) {
                                out.write(data, static_cast<std::streamsize>(size));
                            })) {
                            throw Poco::ReadFileException("request body", error);
                        }
                    } else if (!request_.getBody().empty()) {
                        out << request_.getBody();
                    }
                }
                in = &session->receiveResponse(httpResponse);
                // A proxy that wants credentials names its scheme in its 407.
                // The session keeps no connection alive: the answer goes on a
                // new one, and the refusal's page is left unread.
                if (httpResponse.getStatus() != Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED ||
                    !vrelAnswerProxy(*session, httpResponse)) {
                    break;
                }
            }
            readAnswer(httpResponse, *in, response.content, deadline, request_, fullUrl);
            deadline.stop();
            if (deadline.expired() != AttemptDeadline::Expired::None) {
                throw Poco::TimeoutException("no complete answer within the time-out");
            }
            // The body stream ends quietly on a read error (a reset in the middle
            // of the answer); the session keeps the error.
            if (const Poco::Exception *error = session->networkException()) {
                error->rethrow();
            }
        } catch (const Poco::Exception &e) {
            // Whatever was read of the answer is not the answer.
            response = VrelHttpResponse{};
            deadline.stop();
            const AttemptDeadline::Expired expired = deadline.expired();
            if (!deadline.wasConnected() &&
                (expired != AttemptDeadline::Expired::None || dynamic_cast<const Poco::TimeoutException *>(&e))) {
                // An address that takes the connection and never completes it is
                // as dead as one that refuses it: the same error, the same fail-over.
                throw Poco::TimeoutException("no connection within the time-out", ETIMEDOUT);
            }
            if (expired != AttemptDeadline::Expired::None) {
                throw Poco::TimeoutException("no complete answer within the time-out");
            }
            throw;
        }
        response.code = static_cast<int32_t>(httpResponse.getStatus());
        if (request_.hasNonce() && !verifyResponseSecurity(httpResponse, response.content)) {
            LOG_INFO(LogModule::Global) << "Security check failed for request: " << platform::loggedUrl(fullUrl);
            response.code = -1;
            response.content = "Security Verification Failed";
        }
        if (!isEventReport) {
            std::string traceId = headerOr(httpResponse, "kvra-trace-id");
            if (logResponseContent_) {
                std::string text = vrelIsSensitivePath(pq) ? "***" : logExcerpt(response.content);
                LOG_INFO(LogModule::Global) << formatPrintf(
                    "Http response, url: %s, code: %d, kvra-trace-id:%s, content: %s, content length: %zu",
                    platform::loggedUrl(fullUrl).c_str(), response.code, traceId.c_str(), text.c_str(),
                    response.content.size());
            } else {
                LOG_INFO(LogModule::Global)
                    << formatPrintf("Http response, url: %s, code: %d, kvra-trace-id:%s",
                                    platform::loggedUrl(fullUrl).c_str(), response.code, traceId.c_str());
            }
        }
    } catch (const Poco::Exception &e) {
        // An error with neither a message nor a code (a connection closed
        // before any answer) would say nothing at all: its name says why.
        const std::string why = e.message().empty() && e.code() == 0 ? e.name() : e.message();
        LOG_INFO(LogModule::Global) << formatPrintf("Http request error %d, msg:[%s]; url:[%s]; resp:[%s]", e.code(),
                                                    why.c_str(), platform::loggedUrl(fullUrl).c_str(),
                                                    response.content.c_str());
        if (noNeedSwitchAddress(manager->isNetworkSwitchDisabled())) {
            LOG_INFO(LogModule::Global) << "no need switch address";
            return answer(response);
        }
        if (!isExceptionMatchCondition(e)) {
            return answer(response);
        }
        if (!prepareRetry(*manager, e)) {
            return answer(response);
        }
        if (!manager->retryRequest(*this)) {
            // The copy never started: this attempt still owes its caller an answer.
            return answer(response);
        }
        callback_ = nullptr; // the copy answers
        return;
    }
    answer(response);
}

bool VrelHttpRunnable2::mayMoveTo(const VrelHttpManager &manager, int32_t next, const Poco::Exception &error) const {
    if (manager.isHttpsAddress(next)) {
        return true;
    }
    // A certificate that fails is the sign of someone in the path: the plain
    // address would hand them the request. Nor does the index move there, so
    // the requests after this one keep to https.
    if (isTlsFailure(error.name())) {
        LOG_ERROR(LogModule::Global) << "TLS failure, no fall-back to plain http: " << request_.getPath();
        return false;
    }
    if (request_.isConfidential()) {
        LOG_ERROR(LogModule::Global) << "confidential request, no fall-back to plain http: " << request_.getPath();
        return false;
    }
    return true;
}

bool VrelHttpRunnable2::prepareRetry(VrelHttpManager &manager, const Poco::Exception &error) {
    const int32_t idx = request_.getAddressIndex();
    LOG_INFO(LogModule::Global) << "exception match condition, retry times: " << retryTimes_
                                << ", currentAddressIndex: " << idx;
    if (retryTimes_ > 3) {
        return false;
    }
    const int32_t epoch = manager.getRequestNumber();
    if (epoch != requestNumber_) {
        // The failure belongs to an epoch that has ended and says nothing of the
        // addresses in use now: the index stays where the new epoch put it, and
        // the request is tried again there, as a request of the new epoch.
        std::string address;
        const int32_t current = manager.getCurrentAddress(address);
        if (!manager.isHttpsAddress(current) && !request_.isConfidential() && isTlsFailure(error.name())) {
            LOG_ERROR(LogModule::Global) << "TLS failure, no fall-back to plain http: " << request_.getPath();
            return false;
        }
        LOG_INFO(LogModule::Global) << "failure from an earlier epoch " << requestNumber_ << ", retry on the current "
                                    << "address, url: " << request_.getPath() << ", currentAddressIndex: " << current;
        requestNumber_ = epoch;
        httpsFrom_ = 0;
    } else {
        if (idx >= 2 || !mayMoveTo(manager, idx + 1, error)) {
            return false;
        }
        manager.switchAddressIndex(idx + 1, requestNumber_);
        httpsFrom_ = idx + 1;
        LOG_INFO(LogModule::Global) << "Retry send request, url: " << request_.getPath()
                                    << ", currentAddressIndex: " << (idx + 1);
    }
    ++retryTimes_;
    return true;
}

bool VrelHttpRunnable2::noNeedSwitchAddress(bool disibleNetworkSwitch) const {
    return disibleNetworkSwitch || request_.isFixedUrl();
}

bool VrelHttpRunnable2::isExceptionMatchCondition(const Poco::Exception &exception) const {
    const int code = platform::toWinsockError(exception.code());
    if (code == 10051 || code == 10060 || code == 10061 || code == 10065) {
        LOG_INFO(LogModule::Global) << "tcp error, errorCode: " << code;
        return true;
    }
    const std::string name = exception.name();
    LOG_INFO(LogModule::Global) << "exceptionName: " << name << ", errorCode: " << exception.code();
    if (name == "Host not found") {
        bool available = isNetworkAvailable();
        LOG_INFO(LogModule::Global) << "hasActiveInterface: " << (available ? 1 : 0);
        return available;
    }
    if (name == "DNS error" || name == "No address found") {
        LOG_INFO(LogModule::Global) << "DNS error, errorCode: " << exception.code();
        return true;
    }
    if (isTlsFailure(name)) {
        LOG_INFO(LogModule::Global) << "ssl error, errorCode: " << exception.code();
        return true;
    }
    return false;
}

bool VrelHttpRunnable2::isNetworkAvailable() {
    try {
        for (const auto &ni : Poco::Net::NetworkInterface::list(true, true)) {
            LOG_INFO(LogModule::Global) << "Interface: " << ni.name();
            auto type = ni.type();
            if (ni.isUp() && !ni.isLoopback() &&
                (type == Poco::Net::NetworkInterface::NI_TYPE_ETHERNET_CSMACD ||
                 type == Poco::Net::NetworkInterface::NI_TYPE_IEEE80211 ||
                 type == Poco::Net::NetworkInterface::NI_TYPE_OTHER)) {
                LOG_INFO(LogModule::Global) << "Active network interface found: " << ni.name();
                return true;
            }
        }
    } catch (const Poco::Exception &e) {
        LOG_INFO(LogModule::Global) << "Network availability check failed: " << e.message();
    }
    return false;
}

bool VrelHttpRunnable2::verifyResponseSecurity(const Poco::Net::HTTPResponse &response, const std::string &body) const {
    const std::string got = headerOr(response, "X-Param-Nonce");
    if (got != request_.getNonce()) {
        LOG_INFO(LogModule::Global) << "Nonce mismatch! Expected: " << request_.getNonce() << ", got: " << got;
        return false;
    }
    if (!response.has("X-Param-Sign")) {
        LOG_INFO(LogModule::Global) << "Missing X-Param-Sign header";
        return false;
    }
    const std::string signatureText = response.get("X-Param-Sign");
    std::map<std::string, std::string> params;
    for (const auto &[name, value] : response) {
        std::string lower = Poco::toLower(name);
        if (startsWith(lower, "x-param") && lower != "x-param-sign") {
            params[lower] = value;
        }
    }
    std::string text;
    for (const auto &[name, value] : params) {
        if (!text.empty()) {
            text += '&';
        }
        text += name + "=" + value;
    }
    text += body;
    try {
        std::istringstream pem(VrelDeployment::current().responseVerificationKeyPem);
        Poco::Crypto::RSAKey key(&pem);
        Poco::Crypto::RSADigestEngine engine(key, "SHA1");
        engine.update(text);
        std::string raw = hexToBytes(signatureText);
        Poco::DigestEngine::Digest signature(raw.begin(), raw.end());
        if (engine.verify(signature)) {
            return true;
        }
        LOG_INFO(LogModule::Global) << "Signature verification failed";
        return false;
    } catch (const Poco::Exception &e) {
        LOG_INFO(LogModule::Global) << "Crypto exception during verification: " << e.message();
    } catch (const std::exception &e) {
        LOG_INFO(LogModule::Global) << "Std exception during verification: " << e.what();
    }
    return false;
}
