/*
 * Receives uploads on a loopback HTTP server, turns each one back into JSON text and keeps it for
 * the test. A POST to /sa is decoded by base64Decode() and then gunzip(), the hook runs, and only
 * then is the upload stored and answered. The handler shares the reply, the hook and the list of
 * uploads with the calls a test makes, so mutex_ guards all three.
 */
#include "support/analytics_collector.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <zlib.h>

namespace quillon::test {

AnalyticsCollector::AnalyticsCollector() {
    server_.server().Post("/sa", [this](const httplib::Request &request, httplib::Response &response) {
        Upload upload;
        upload.contentType = request.get_header_value("Content-Type");
        upload.rawBody = request.body;
        upload.cookie = request.get_header_value("Cookie");
        // Without gzip=1 the json stays empty, but the upload is still recorded with its raw body
        // and headers.
        if (request.get_param_value("gzip") == "1") {
            upload.json = gunzip(base64Decode(request.get_param_value("data_list")));
        }
        std::function<void()> hook;
        {
            // The hook is copied under the lock and run outside it, so it may call setReply() or
            // uploads(); with the mutex held, those calls would lock it twice.
            std::lock_guard<std::mutex> lock(mutex_);
            hook = onRequest_;
        }
        if (hook) {
            hook();
        }
        // Reply values are read after the hook, so a setReply() made in the hook already shapes
        // this answer. While the hook runs, this upload is not yet in uploads().
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_.push_back(std::move(upload));
        response.status = status_;
        response.set_content(replyBody_, "text/plain");
    });
    server_.start();
}

std::string AnalyticsCollector::url() const {
    return server_.baseUrl() + "/sa";
}

void AnalyticsCollector::setReply(int status, const std::string &body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    replyBody_ = body;
}

void AnalyticsCollector::setOnRequest(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onRequest_ = std::move(hook);
}

std::vector<AnalyticsCollector::Upload> AnalyticsCollector::uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

std::vector<std::string> AnalyticsCollector::batches() const {
    std::vector<std::string> result;
    for (const Upload &upload : uploads()) {
        result.push_back(upload.json);
    }
    return result;
}

std::string AnalyticsCollector::base64Decode(const std::string &text) {
    if (text.size() % 4 != 0) {
        return std::string();
    }
    // Four characters become three bytes: "aGk=" decodes to length 3, and the one "=" cuts that to
    // 2, leaving "hi".
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return std::string();
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) {
        ++padding;
    }
    decoded.resize(static_cast<size_t>(length) - padding);
    return decoded;
}

std::string AnalyticsCollector::gunzip(const std::string &data) {
    z_stream stream{};
    // 31 is 15 + 16: the largest window, and a gzip header is required.
    if (inflateInit2(&stream, 31) != Z_OK) {
        return std::string();
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int result = Z_OK;
    // Each round yields at most one buffer. Truncated input ends the loop with an error when
    // inflate can make no progress, and the partial text is dropped below.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

} // namespace quillon::test
