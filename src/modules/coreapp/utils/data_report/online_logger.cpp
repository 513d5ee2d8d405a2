/*
 * Sends text records one at a time over HTTPS and keeps a failing endpoint from blocking the
 * caller for long. post() looks at the back-off state first and then hands the record to send(),
 * whose result either clears the wait or lengthens it. send() uses the host and port override if
 * one is set, otherwise the current deployment's, and turns every exception into false. The
 * back-off fields have no lock, so calls must not overlap.
 */
#include "modules/coreapp/utils/data_report/online_logger.h"

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timespan.h>

#include "base/log/log.h"
#include "biz_common/tls_client/tls_client.h"
#include "modules/coreapp/utils/data_report/report_deployment.h"

OnlineLogger &OnlineLogger::instance() {
    static OnlineLogger logger;
    return logger;
}

OnlineLogger::OnlineLogger(Clock clock) {
    setClock(std::move(clock));
}

void OnlineLogger::setClock(Clock clock) {
    // An empty function selects the steady clock, so clock_ can be called without a check.
    clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

void OnlineLogger::setEndpoint(const std::string &host, uint16_t port) {
    host_ = host;
    port_ = port;
    endpointSet_ = true;
}

void OnlineLogger::reset() {
    endpointSet_ = false;
    host_.clear();
    port_ = 0;
    backoffMs_ = 0;
    retryAt_ = {};
    dropped_ = 0;
    setClock({});
}

void OnlineLogger::post(const std::string &text) {
    const auto now = clock_();
    if (backoffMs_ > 0 && now < retryAt_) {
        ++dropped_;
        return;
    }
    if (dropped_ > 0) {
        LOG_WARN(LogModule::Global) << "[OnlineLogger] " << dropped_
                                    << " records dropped while the endpoint was failing";
        dropped_ = 0;
    }
    if (send(text)) {
        // Clearing the wait here makes the next failure start again at kFirstBackoffMs.
        backoffMs_ = 0;
        return;
    }
    // Failures in a row give waits of 1000, 2000, 4000 and so on up to 32000 ms; the next
    // doubling, 64000, is cut to 60000. The record that failed is not kept for another attempt.
    backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kMaxBackoffMs);
    // The clock is read again because send() may have spent seconds in time-outs; counted from
    // `now`, the wait could be over before it began.
    retryAt_ = clock_() + std::chrono::milliseconds(backoffMs_);
}

bool OnlineLogger::send(const std::string &text) {
    std::string host = host_;
    uint16_t port = port_;
    if (!endpointSet_) {
        const ReportDeployment deployment = ReportDeployment::current();
        host = deployment.onlineLoggerHost;
        port = deployment.onlineLoggerPort;
    }
    try {
        // The process's TLS client verifies the server's certificate and host name.
        const Poco::Net::Context::Ptr context = TlsClient::trustedContext();
        if (!context) {
            throw Poco::IllegalStateException("the TLS client is not set up");
        }
        Poco::Net::HTTPSClientSession session(host, port, context);
        session.setTimeout(Poco::Timespan(kTimeoutUs));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/logs", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(text.size()));
        session.sendRequest(request) << text;
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        // An error status is only logged: the server answered, so the result stays true and no
        // back-off starts.
        if (status / 100 != 2) {
            LOG_WARN(LogModule::Global) << "[OnlineLogger] POST error, http=" << status
                                        << " reason=" << response.getReason();
        }
        return true;
    } catch (const Poco::Exception &e) {
        LOG_WARN(LogModule::Global) << "[OnlineLogger] POST failed: " << e.displayText();
    } catch (...) {
        LOG_WARN(LogModule::Global) << "[OnlineLogger] POST failed: unknown error";
    }
    return false;
}
