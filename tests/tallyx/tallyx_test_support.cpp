/*
 * Supplies test helpers: a Base64 key builder, a gzip decoder, a gate that controls when thread
 * bodies run, and a fake HTTP service that records what it receives. The gate either launches a
 * submitted body at once or parks it until release, and joinAll then waits for launched threads.
 * The service answers config and upload posts from settings that tests can change while it runs,
 * and an upload can be stalled midway to observe in-flight behaviour. Both classes guard the state
 * shared with their threads by a mutex and unblock waiting work before teardown.
 */
#include "tallyx_test_support.h"

#include <chrono>
#include <stdexcept>

#include <openssl/evp.h>
#include <zlib.h>

namespace tallyx::test {

std::string makeAppKey(uint8_t region) {
    const unsigned char raw[16] = {region, 0x5a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                   0x77,   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    // Base64 turns 16 bytes into 4 * 6 = 24 characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence 25 bytes here. The resize below drops the NUL.
    std::string out(4 * ((sizeof raw + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), raw, sizeof raw);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string gunzip(const std::string &data) {
    z_stream stream{};
    // Adding 16 to the 15-bit window makes zlib accept only a gzip wrapper, so raw deflate or zlib
    // data fails.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int ret = Z_OK;
    // Truncated or empty input ends the loop with Z_BUF_ERROR once no progress is possible, so it
    // reaches the throw below instead of spinning.
    while (ret == Z_OK) {
        unsigned char buffer[4096];
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        ret = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<char *>(buffer), sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (ret != Z_STREAM_END) {
        throw std::runtime_error("not a complete gzip member");
    }
    return out;
}

ThreadGate::~ThreadGate() {
    release();
    joinAll();
}

std::function<void(std::function<void()>)> ThreadGate::starter() {
    return [this](std::function<void()> body) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Held bodies count as started too, so this total can exceed the number of threads
        // launched.
        ++started_;
        if (hold_) {
            held_.push_back(std::move(body));
        } else {
            threads_.emplace_back(std::move(body));
        }
    };
}

void ThreadGate::hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = on;
}

size_t ThreadGate::heldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

void ThreadGate::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Turning holding off as well means later bodies launch immediately until hold(true) is called
    // again.
    hold_ = false;
    for (auto &body : held_) {
        threads_.emplace_back(std::move(body));
    }
    held_.clear();
}

void ThreadGate::joinAll() {
    // Loops because a body being joined may start another thread through starter(). Joining
    // happens outside the lock, since that nested start needs the mutex.
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(threads_);
        }
        if (batch.empty()) {
            return;
        }
        for (auto &t : batch) {
            t.join();
        }
    }
}

size_t ThreadGate::startedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

namespace {

RecordedRequest record(const httplib::Request &req) {
    RecordedRequest r;
    r.path = req.path;
    for (const auto &[name, value] : req.headers) {
        // A repeated header name keeps only the last value seen.
        r.headers[name] = value;
    }
    r.body = req.body;
    return r;
}

} // namespace

FakeCountingService::FakeCountingService() {
    server_.server().Post(R"(/r\d+/sdk/project_config)", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex_);
        configRequests_.push_back(record(req));
        res.status = configStatus_;
        res.set_content(configBody_, "application/json");
    });
    server_.server().Post("/upload", [this](const httplib::Request &req, httplib::Response &res) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the wait but recorded after it, so a blocked upload shows in
        // waitForUploadStarted() and not yet in uploads(). Waiting frees the mutex, and a status
        // set meanwhile applies to this reply.
        ++uploadsStarted_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !blocked_; });
        uploads_.push_back(record(req));
        res.status = uploadStatus_;
        res.set_content("{}", "application/json");
    });
    server_.start();
    configBody_ = nlohmann::json{{"data", goodConfig()}}.dump();
}

FakeCountingService::~FakeCountingService() {
    // A handler parked on blocked_ could not finish otherwise, so this precedes stopping the
    // server.
    unblockUploads();
    server_.stop();
}

nlohmann::json FakeCountingService::goodConfig() const {
    return {{"project_name", "quillon_prod"},     {"project_secret", "s3cr3t"}, {"kestrin_auth_token", "upload-token"},
            {"kestrin_auth_user", "upload-user"}, {"kestrin_url", uploadUrl()}, {"session_continue_interval", 45}};
}

void FakeCountingService::setConfigResponse(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    configStatus_ = status;
    configBody_ = std::move(body);
}

void FakeCountingService::setUploadStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploadStatus_ = status;
}

void FakeCountingService::blockUploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
}

void FakeCountingService::unblockUploads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocked_ = false;
    }
    cv_.notify_all();
}

bool FakeCountingService::waitForUploadStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is cumulative since construction, not per call; false means 10 seconds passed
    // without reaching it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return uploadsStarted_ >= count; });
}

std::vector<RecordedRequest> FakeCountingService::configRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configRequests_;
}

std::vector<RecordedRequest> FakeCountingService::uploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

} // namespace tallyx::test
