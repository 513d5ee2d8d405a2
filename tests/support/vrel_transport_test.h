#pragma once

// Business tests share these: the process-wide business entry pointed at a
// loopback business API, and a one-shot wait for a business callback. Test
// executables that include this link the business API library.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "support/business_api_server.h"

// Waits for one business callback.
template <typename T> class Awaited {
public:
    std::function<void(const T &)> callback() {
        return [p = promise_](const T &value) { p->set_value(value); };
    }
    std::optional<T> get(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        if (future_.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

// The process-wide business entry pointed at a loopback business API server.
class VrelTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger hook runs only after the answer is written, so a client can
        // hold its answer before the request is listed: requests are counted as
        // they arrive, and seen() waits until every one that arrived is listed.
        server_.server().set_pre_routing_handler([this](const httplib::Request &, httplib::Response &) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++arrived_;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.server().set_logger([this](const httplib::Request &req, const httplib::Response &) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(req);
            listed_.notify_all();
        });
        server_.start();
        VrelDeployment d;
        d.apiAddresses = {server_.baseUrl(), server_.baseUrl(), server_.baseUrl()};
        d.eventEndpoint = server_.baseUrl();
        d.mainEndpoint = server_.baseUrl();
        d.responseVerificationKeyPem = quillon::test::BusinessApiServer::answerPublicKeyPem();
        d.caFile = server_.caFile();
        VrelDeployment::set(d);
        entry()->setReportIntervalMs(3600 * 1000);
        manager()->setAddresses(d.apiAddresses);
        manager()->resetAddressIndex();
        entry()->init(false, "system-1", 0, "4.25.0.8100", "chan");
        entry()->setDeviceInfo("client-1", "device-1");
        entry()->getLogin()->clearUserInfo();
        entry()->getLogin()->clearGuestInfo();
    }
    void TearDown() override {
        entry()->uninit();
        server_.stop();
    }

    static VrelBusinessEntry *entry() { return VrelBusinessEntry::instance(); }
    static VrelHttpManager *manager() { return VrelBusinessEntry::getHttpManager(); }

    std::vector<httplib::Request> seen() {
        std::unique_lock<std::mutex> lock(mutex_);
        listed_.wait_for(lock, std::chrono::seconds(10), [this] { return seen_.size() >= arrived_; });
        return seen_;
    }

    quillon::test::BusinessApiServer server_{quillon::test::LoopbackServer::Scheme::Https};
    std::mutex mutex_;
    std::condition_variable listed_;
    size_t arrived_ = 0;
    std::vector<httplib::Request> seen_;
};
