#pragma once

// A loopback business API for the client classes: every verb is answered with
// the status and body the test sets, every request is recorded with the key
// that signed it, and operations are run through one summarising callback so
// a table row can describe any operation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"
#include "support/vrel_transport_test.h"

namespace vreltest {

using quillon::test::BusinessApiServer;

struct SeenRequest {
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;
    bool defaultKey = false; // signed with the default key
    bool pluginKey = false;  // signed with the plugin key

    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string &name) const { return headers.find(name) != headers.end(); }
};

// What a callback saw: the envelope fields and the operation's own fields as text.
struct Outcome {
    int httpCode = 0;
    int code = 0;
    std::string msg;
    std::string fields;
    bool operator==(const Outcome &o) const {
        return httpCode == o.httpCode && code == o.code && msg == o.msg && fields == o.fields;
    }
};

inline std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << "{" << o.httpCode << ", " << o.code << ", \"" << o.msg << "\", \"" << o.fields << "\"}";
}

using Sink = std::function<void(const Outcome &)>;
using Op = std::function<void(const Sink &)>;

// `start` receives a callback to pass to the operation; `fields` renders the
// record's own fields.
template <typename Start, typename Fields> Op op(Start start, Fields fields) {
    return [start, fields](const Sink &sink) {
        start([sink, fields](auto &&r) { sink(Outcome{r.httpStatusCode, r.code, r.msg, fields(r)}); });
    };
}

// For operations whose record holds nothing beyond the envelope.
inline std::string none(const CommonResponse &) {
    return std::string();
}

inline VrelCloudDevice *cloud() {
    return VrelBusinessEntry::instance()->getCloudDevice();
}

// A loopback port that refuses connections: bound once, then closed.
inline int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Canonical compact text of a JSON body, for comparisons by content.
inline std::string compact(const std::string &json) {
    std::ostringstream out;
    Poco::Dynamic::Var v = Poco::JSON::Parser().parse(json);
    if (v.type() == typeid(Poco::JSON::Object::Ptr)) {
        v.extract<Poco::JSON::Object::Ptr>()->stringify(out);
    } else {
        v.extract<Poco::JSON::Array::Ptr>()->stringify(out);
    }
    return out.str();
}

class VrelApiTest : public VrelTransportTest {
protected:
    void SetUp() override {
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            SeenRequest seen{req.method,
                             req.target,
                             req.body,
                             req.headers,
                             BusinessApiServer::signatureValid(req, BusinessApiServer::kDefaultKey),
                             BusinessApiServer::signatureValid(req, BusinessApiServer::kPluginKey)};
            int status;
            std::string body;
            std::chrono::milliseconds delay;
            {
                std::lock_guard<std::mutex> lock(replyMutex_);
                requests_.push_back(seen);
                status = status_;
                body = body_;
                delay = delay_;
            }
            if (delay.count() > 0) {
                std::this_thread::sleep_for(delay);
            }
            res.status = status;
            res.set_content(body, "application/json");
        };
        server_.server().Get(".*", handler);
        server_.server().Post(".*", handler);
        server_.server().Put(".*", handler);
        server_.server().Patch(".*", handler);
        server_.server().Delete(".*", handler);
        VrelTransportTest::SetUp();
        VrelDeployment d = VrelDeployment::current();
        d.ipv4Endpoint = server_.baseUrl();
        VrelDeployment::set(d);
        entry()->setTokenExpiredCallback(nullptr);
        VrelReply::setRequestObserver([this](const VrelHttpRequest &request, const VrelReply::Send &how) {
            std::lock_guard<std::mutex> lock(replyMutex_);
            timeouts_.push_back(request.getTimeout());
            signing_.push_back(request.getSigningHeaders());
            sends_.push_back(how);
        });
    }
    void TearDown() override {
        VrelReply::setRequestObserver(nullptr);
        VrelBusinessFacade::waitAllRequests();
        entry()->setTokenExpiredCallback(nullptr);
        VrelTransportTest::TearDown();
    }

    void answer(int status, const std::string &body, std::chrono::milliseconds delay = {}) {
        std::lock_guard<std::mutex> lock(replyMutex_);
        status_ = status;
        body_ = body;
        delay_ = delay;
    }

    // Every request received since the last call, after all replies were handled.
    std::vector<SeenRequest> drain() {
        VrelBusinessFacade::waitAllRequests();
        std::lock_guard<std::mutex> lock(replyMutex_);
        std::vector<SeenRequest> out;
        out.swap(requests_);
        return out;
    }
    SeenRequest only() {
        auto all = drain();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? SeenRequest{} : all.back();
    }

    // Time-outs of the requests dispatched since the last call.
    std::vector<int64_t> takeTimeouts() {
        std::lock_guard<std::mutex> lock(replyMutex_);
        std::vector<int64_t> out;
        out.swap(timeouts_);
        sends_.clear();
        signing_.clear();
        return out;
    }

    // Signed headers of the last dispatched request (empty values included,
    // which the server never sees as header lines).
    std::map<std::string, std::string> lastSigningHeaders() {
        std::lock_guard<std::mutex> lock(replyMutex_);
        return signing_.empty() ? std::map<std::string, std::string>() : signing_.back();
    }

    // Runs `o` and returns what its callback saw; nullopt when it was not called.
    // An expected callback is awaited first, with a cap, so that a lost one
    // fails the case rather than stopping the run. `cap` is longer for an
    // answer that takes a loaded sanitizer build long to parse.
    std::optional<Outcome> run(const Op &o, bool expectCallback = true,
                               std::chrono::seconds cap = std::chrono::seconds(20)) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        o([promise](const Outcome &out) { promise->set_value(out); });
        if (expectCallback && future.wait_for(cap) != std::future_status::ready) {
            return std::nullopt;
        }
        VrelBusinessFacade::waitAllRequests();
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    // Points every address of the business API at a port that refuses.
    void refuseConnections() {
        const std::string dead = "https://127.0.0.1:" + std::to_string(closedPort());
        VrelDeployment d = VrelDeployment::current();
        d.apiAddresses = {dead, dead, dead};
        d.ipv4Endpoint = dead;
        d.mainEndpoint = dead;
        d.eventEndpoint = dead;
        VrelDeployment::set(d);
        manager()->setAddresses(d.apiAddresses);
        manager()->resetAddressIndex();
    }

    std::mutex replyMutex_;
    int status_ = 200;
    std::string body_ = R"({"code":0,"msg":"ok"})";
    std::chrono::milliseconds delay_{0};
    std::vector<SeenRequest> requests_;
    std::vector<int64_t> timeouts_;                           // of every dispatched request, in order
    std::vector<std::map<std::string, std::string>> signing_; // their signed headers, likewise
    std::vector<VrelReply::Send> sends_;                      // likewise
};

// What a handler does with a malformed reply.
enum class OnMalformed {
    AsStood,     // the record as it stood
    Reset,       // code -1, msg the failure's message, fields read so far kept
    Fresh,       // code -1, msg the failure's message, default fields
    FailKeepMsg, // code -1, msg as it stood, fields read so far kept
};

// One operation as the reply table sees it.
struct OpSpec {
    const char *name;
    Op op;
    OnMalformed malformed;
    bool statusBeforeParse; // the status is recorded even when the body is not JSON
    bool tokenExpiry;       // 1120 goes to the token-expired callback
    std::string goodData;   // a complete "data" object
    std::string goodFields;
    std::string emptyFields;
    std::string missingData;   // "data" without a required member; empty when nothing is required
    std::string missingFields; // fields read before the missing member
    std::string errorFields;   // fields of a reply with code 7 and good data; empty means goodFields
};

// Stands for "any non-empty message" (the JSON library's own wording).
inline const std::string kAnyMsg = "<any message>";

inline void expectOutcome(const std::optional<Outcome> &got, const std::optional<Outcome> &want) {
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? ::testing::PrintToString(*got) : std::string("none"));
    if (!want) {
        return;
    }
    EXPECT_EQ(got->httpCode, want->httpCode);
    EXPECT_EQ(got->code, want->code);
    if (want->msg == kAnyMsg) {
        EXPECT_FALSE(got->msg.empty());
    } else {
        EXPECT_EQ(got->msg, want->msg);
    }
    EXPECT_EQ(got->fields, want->fields);
}

class VrelReplyTableTest : public VrelApiTest {
protected:
    // Runs the operation against every reply case the business API can give.
    void expectReplies(const OpSpec &opCase) {
        SCOPED_TRACE(opCase.name);
        const std::string good = opCase.goodData.empty() ? "{}" : opCase.goodData;
        auto envelope = [](const std::string &code, const std::string &msg, const std::string &data) {
            return "{\"code\":" + code + ",\"msg\":" + msg + (data.empty() ? "" : ",\"data\":" + data) + "}";
        };
        auto malformed = [&](int http, const std::string &msgAsStood, int codeAsStood,
                             const std::string &fieldsAsStood) -> Outcome {
            switch (opCase.malformed) {
            case OnMalformed::AsStood:
                return {http, codeAsStood, msgAsStood, fieldsAsStood};
            case OnMalformed::Reset:
                return {http, -1, kAnyMsg, fieldsAsStood};
            case OnMalformed::Fresh:
                return {http, -1, kAnyMsg, opCase.emptyFields};
            case OnMalformed::FailKeepMsg:
                return {http, -1, msgAsStood, fieldsAsStood};
            }
            return {};
        };
        struct Case {
            const char *name;
            int status;
            std::string body;
            std::optional<Outcome> want;
            bool withExpiredHandler = false;
        };
        const int parseFailStatus = opCase.statusBeforeParse ? 200 : 0;
        std::vector<Case> cases = {
            {"success", 200, envelope("0", "\"ok\"", good), Outcome{200, 0, "ok", opCase.goodFields}},
            {"code as text", 200, envelope("\"0\"", "\"ok\"", good), Outcome{200, 0, "ok", opCase.goodFields}},
            {"code not 0", 200, envelope("7", "\"bad\"", good),
             Outcome{200, 7, "bad", opCase.errorFields.empty() ? opCase.goodFields : opCase.errorFields}},
            {"no data", 200, envelope("0", "\"ok\"", ""), Outcome{200, 0, "ok", opCase.emptyFields}},
            {"data of another type", 200, envelope("0", "\"ok\"", "[1]"), Outcome{200, 0, "ok", opCase.emptyFields}},
            {"1120 with a token-expired callback", 200, envelope("1120", "\"expired\"", ""),
             opCase.tokenExpiry ? std::nullopt
                                : std::optional<Outcome>(Outcome{200, 1120, "expired", opCase.emptyFields}),
             true},
            {"1120 without a token-expired callback", 200, envelope("1120", "\"expired\"", ""),
             Outcome{200, 1120, "expired", opCase.emptyFields}},
            {"msg null", 200, envelope("0", "null", good), malformed(200, "", 0, opCase.emptyFields)},
            {"not JSON", 200, "<html>oops</html>", malformed(parseFailStatus, "", -1, opCase.emptyFields)},
            {"HTTP 500 envelope", 500, envelope("500", "\"server\"", ""),
             Outcome{500, 500, "server", opCase.emptyFields}},
        };
        if (!opCase.missingData.empty()) {
            cases.push_back({"required member missing", 200, envelope("0", "\"ok\"", opCase.missingData),
                             malformed(200, "ok", 0, opCase.missingFields)});
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            answer(c.status, c.body);
            auto expired = std::make_shared<std::atomic<int>>(0);
            entry()->setTokenExpiredCallback(c.withExpiredHandler ? std::function<void()>([expired] { ++*expired; })
                                                                  : std::function<void()>());
            expectOutcome(run(opCase.op, c.want.has_value()), c.want);
            EXPECT_EQ(expired->load(), c.withExpiredHandler && opCase.tokenExpiry ? 1 : 0);
            entry()->setTokenExpiredCallback(nullptr);
            drain();
        }
        // Last: nothing listens; the transport answers with -1 and no body.
        const VrelDeployment saved = VrelDeployment::current();
        refuseConnections();
        {
            SCOPED_TRACE("refused port");
            expectOutcome(run(opCase.op), malformed(opCase.statusBeforeParse ? -1 : 0, "", -1, opCase.emptyFields));
        }
        VrelDeployment::set(saved);
        manager()->setAddresses(saved.apiAddresses);
        manager()->resetAddressIndex();
    }
};

} // namespace vreltest
