#pragma once

// Sends the counting client's own warning and error records to the online
// logger endpoint, one HTTPS POST to "/logs" per record. Runs on the report
// task thread only (the counting client's callback posts each record there).
//
// While posts fail at the network level, records are dropped without trying
// for an interval that doubles from 1 s up to 60 s, so an endpoint that does
// not answer cannot hold the report thread for three time-outs per record;
// the dropped records are counted in one line when the next post is tried.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class OnlineLogger {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int64_t kTimeoutUs = 5000000;
    static constexpr int64_t kFirstBackoffMs = 1000;
    static constexpr int64_t kMaxBackoffMs = 60000;

    // The process-wide logger that the report tasks use.
    static OnlineLogger &instance();

    explicit OnlineLogger(Clock clock = {});

    // Posts one record (or drops it while backing off).
    void post(const std::string &text);

    // Host and port default to the deployment's online logger.
    void setEndpoint(const std::string &host, uint16_t port);
    void setClock(Clock clock);
    // Forgets failures and endpoint overrides (tests).
    void reset();

    int64_t currentBackoffMs() const { return backoffMs_; }
    uint64_t droppedRecords() const { return dropped_; }

private:
    // True when the server answered (whatever its status).
    bool send(const std::string &text);

    Clock clock_;
    std::string host_;
    uint16_t port_ = 0;
    bool endpointSet_ = false;
    int64_t backoffMs_ = 0;
    std::chrono::steady_clock::time_point retryAt_{};
    uint64_t dropped_ = 0;
};
