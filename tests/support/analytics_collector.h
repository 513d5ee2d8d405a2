#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace quillon::test {

// A loopback analytics collector: accepts the upload form ("data_list" =
// Base64 of a gzip of the JSON array, "gzip" = 1), decodes it and keeps every
// batch. Answers 200 unless told otherwise.
class AnalyticsCollector {
public:
    AnalyticsCollector();

    // The URL to give the client as its server URL.
    std::string url() const;

    void setReply(int status, const std::string &body);
    // Runs inside the request handler, before the reply: lets a test act while
    // an upload is in flight.
    void setOnRequest(std::function<void()> hook);

    struct Upload {
        std::string contentType;
        std::string rawBody;
        std::string cookie;
        // The decoded JSON array text; empty when the form could not be decoded.
        std::string json;
    };
    std::vector<Upload> uploads() const;
    // The decoded batches only.
    std::vector<std::string> batches() const;

    // Decoding steps, also for tests that look at an encoded body directly.
    static std::string base64Decode(const std::string &text);
    static std::string gunzip(const std::string &data);

private:
    LoopbackServer server_;
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string replyBody_ = "ok";
    std::vector<Upload> uploads_;
    std::function<void()> onRequest_;
};

} // namespace quillon::test
