#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/RefCountedObject.h>
#include <Poco/Runnable.h>

#include "biz_common/vrel-business/src/vrel_request_sockets.h"
#include "biz_common/vrel-business/src/vrel_response.h"
#include "biz_common/vrel-business/src/vrelhttprequest.h"

// The transport of the business API: three base addresses in order of
// preference with forward-only fail-over per epoch, TLS client set-up, and the
// runnables that execute requests on the process-wide thread pool.
class VrelHttpManager {
public:
    VrelHttpManager();

    void init(bool disibleNetworkSwitch);
    // Refuses new requests, then ends the ones still running on the pool: their
    // sockets are shut down, so each answers with a failure now, and the call
    // waits for the pool's tasks for at most kShutdownWait. Whatever ran on the
    // pool after the program's exit would reach the log after it is destroyed.
    void uninit();
    static constexpr std::chrono::milliseconds kShutdownWait{3000};

    // Waits until no task runs on the pool the requests use, at most `bound`;
    // false when tasks still run. With `cancel`, each look shuts the sockets
    // of the requests down again. Never call it from a task of that pool.
    static bool waitForPool(std::chrono::milliseconds bound, const std::shared_ptr<VrelRequestSockets> &cancel);

    // Every accepted request is answered exactly once through `callback`
    // (possibly with code -1); the request is signed in place first.
    void sendRequest2(VrelHttpRequest &request, VrelHttpCallback callback, bool logResponseContent, bool usePluginKey);
    void sendRequestSync(VrelHttpRequest &request, VrelHttpCallback callback, bool logResponseContent);

    int32_t getCurrentAddress(std::string &address) const;
    // The first https address at `from` or after, in order of preference; -1
    // when there is none.
    int32_t httpsAddressFrom(int32_t from, std::string &address) const;
    void resetAddressIndex();
    bool switchAddressIndex(int32_t index, int32_t requestNumber);

    int32_t getRequestNumber() const { return requestNumber_.load(); }
    bool isInited() const { return inited_.load(); }
    bool isNetworkSwitchDisabled() const { return disibleNetworkSwitch_; }
    const std::shared_ptr<VrelRequestSockets> &sockets() const { return sockets_; }

    // Replaces the base addresses (deployment tools and tests).
    void setAddresses(const std::array<std::string, 3> &addresses);
    bool isHttpsAddress(int32_t index) const;

    // The whole time a request without a time-out of its own may take, every
    // attempt, connect, handshake and answer together; tests shorten it.
    static constexpr std::chrono::microseconds kDefaultTimeout{60 * 1000 * 1000};
    void setDefaultTimeout(std::chrono::microseconds timeout) { defaultTimeoutMicros_ = timeout.count(); }
    std::chrono::microseconds defaultTimeout() const { return std::chrono::microseconds(defaultTimeoutMicros_.load()); }

    // The largest answer read, as sent and once inflated; a larger one is
    // refused while it is read, so a gzip bomb or an endless body costs at most
    // this much memory. The largest honest answers are an account's lists: a
    // device list of 30,000 devices measured 3.5 MB (about 120 bytes a device,
    // participants included), and an organisation's list, or the application
    // whitelist, grows with it. The bound holds 100,000 devices at twice that
    // size, with the whitelist beside it, and a third to spare.
    static constexpr size_t kMaxAnswerBytes = 32 * 1024 * 1024;

private:
    friend class VrelHttpRunnable2;
    bool retryRequest(class VrelHttpRunnable2 &runnable);

    std::atomic<bool> inited_{false};
    std::atomic<int32_t> currentAddressIndex_{0};
    std::atomic<int32_t> requestNumber_{0};
    std::atomic<uint32_t> requestCount_{0};
    std::array<std::string, 3> addresses_;
    int32_t maxAddressIndex_ = 2;
    bool disibleNetworkSwitch_ = false;
    std::atomic<int64_t> defaultTimeoutMicros_{kDefaultTimeout.count()};
    std::shared_ptr<VrelRequestSockets> sockets_ = std::make_shared<VrelRequestSockets>();
};

// One attempt at a request; owns itself and is destroyed when run() ends.
class VrelHttpRunnable2 : public Poco::Runnable, public Poco::RefCountedObject {
public:
    VrelHttpRunnable2(const VrelHttpRequest &request, VrelHttpCallback callback, int32_t requestNumber,
                      bool logResponseContent);
    VrelHttpRunnable2(const VrelHttpRunnable2 &other);
    ~VrelHttpRunnable2() override = default;

    void run() override;

    bool isExceptionMatchCondition(const Poco::Exception &exception) const;
    static bool isNetworkAvailable();
    bool noNeedSwitchAddress(bool disibleNetworkSwitch) const;
    bool verifyResponseSecurity(const Poco::Net::HTTPResponse &response, const std::string &body) const;

private:
    friend class VrelHttpManager;
    void execute();
    void answer(const VrelHttpResponse &response);
    // Whether a failed attempt may go on to the next address.
    bool mayMoveTo(const VrelHttpManager &manager, int32_t next, const Poco::Exception &error) const;
    // After a failure that allows another attempt: prepares the runnable for
    // it and says whether there is one.
    bool prepareRetry(VrelHttpManager &manager, const Poco::Exception &error);

    VrelHttpRequest request_;
    VrelHttpCallback callback_;
    bool logResponseContent_;
    int32_t retryTimes_ = 0;
    int32_t requestNumber_;
    // When the request as a whole must have ended, over all its attempts; set
    // by the first attempt and carried by the retries.
    std::optional<std::chrono::steady_clock::time_point> due_;
    // Where a confidential request looks for an https address when the
    // transport's current one is plain: from the primary, then past each
    // address it has tried in vain.
    int32_t httpsFrom_ = 0;
};

bool IsEnvVarSet(const std::u16string &name);
