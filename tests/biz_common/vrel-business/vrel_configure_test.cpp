/*
 * Checks versioned configure documents at three levels: the ini-backed cache alone, the response
 * handler fed with literal HTTP answers, and the facade's queries against a loopback server. The
 * version held for a user goes out with a query; an item answered with status 0 brings a new
 * document, which is stored and returned, while status 1 makes the caller get the payload already
 * held. The cache and handler tests work on a temporary ini file, the facade tests on the shared
 * cache instance. There the server's threads record request bodies under a mutex, and a test reads
 * them after its answer has arrived.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "biz_common/utils/app_data_dir.h"
#include "biz_common/utils/ini_settings_text.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_configure_cache.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/vrel_transport_test.h"
#include "vrel_records_text.h"

namespace {

using quillon::test::BusinessApiServer;
using quillon::test::LogCapture;

// A file that cannot be opened gives an empty string, so the callers' checks on the text fail
// instead of an exception ending the test.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cache takes its path as UTF-16, so the temporary path is converted here, and cache.path()
// needs toUtf8 before a stream can open it.
ConfigureVersionCache tempCache() {
    return ConfigureVersionCache(
        IniText::toUtf16((quillon::test::makeTempDir("cfg") / "configures_info.ini").string()));
}

TEST(ConfigureVersionCache, KeepsVersionsOfTwoUsersApart) {
    ConfigureVersionCache cache = tempCache();
    ASSERT_TRUE(cache.put("u1", "event_report_limit", R"({"max":1})", "3"));
    ASSERT_TRUE(cache.put("u2", "event_report_limit", R"({"max":2})", "9"));
    ASSERT_TRUE(cache.put("u1", "custom_bitrate_limit", R"({"kbps":800})", "1"));
    // A later write for one user replaces only that user's entry.
    ASSERT_TRUE(cache.put("u1", "event_report_limit", R"({"max":5})", "4"));

    auto a = cache.get("u1", "event_report_limit");
    auto b = cache.get("u2", "event_report_limit");
    auto c = cache.get("u1", "custom_bitrate_limit");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->value, R"({"max":5})");
    EXPECT_EQ(a->version, "4");
    EXPECT_EQ(b->value, R"({"max":2})");
    EXPECT_EQ(b->version, "9");
    EXPECT_EQ(c->version, "1");
    EXPECT_FALSE(cache.get("u2", "custom_bitrate_limit"));

    // Pins the layout on disk, a section named by configure name, hyphen and user id. A changed
    // layout fails here even while put and get still agree with each other.
    const std::string text = readFile(IniText::toUtf8(cache.path()));
    EXPECT_NE(text.find("[event_report_limit-u1]"), std::string::npos);
    EXPECT_NE(text.find("[event_report_limit-u2]"), std::string::npos);
    EXPECT_NE(text.find("[custom_bitrate_limit-u1]"), std::string::npos);
}

// A refused put must also leave nothing behind. The rows share one cache and several use the same
// user and name, so an entry that slipped in would also show up in the rows after it.
TEST(ConfigureVersionCache, RefusesWhatCannotBeServedBack) {
    ConfigureVersionCache cache = tempCache();
    struct Refused {
        const char *what;
        std::string user, name, value;
    };
    // A value has to be a JSON object with at least one member. Name and user become part of a
    // section header, so a bracket or line break in them would forge another one: "n]\n[x" for
    // user u would be written as [n] followed by [x-u].
    for (const Refused &r : std::vector<Refused>{
             {"empty user", "", "n", R"({"a":1})"},
             {"empty value", "u", "n", ""},
             {"not json", "u", "n", "nope"},
             {"empty object", "u", "n", "{}"},
             {"array", "u", "n", "[1]"},
             {"section break in name", "u", "n]\n[x", R"({"a":1})"},
             {"section break in user", "u]", "n", R"({"a":1})"},
         }) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(cache.put(r.user, r.name, r.value, "1"));
        EXPECT_FALSE(cache.get(r.user, r.name));
    }
    EXPECT_FALSE(cache.get("", "n"));
}

TEST(ConfigureVersionCache, DocumentsWithLineBreaksReadBackAsStored) {
    ConfigureVersionCache cache = tempCache();
    const std::string pretty = "{\r\n  \"max\": 1,\n  \"note\": \"a\\\"b \u00e9\"\n}";
    ASSERT_TRUE(cache.put("u1", "event_report_limit", pretty, "3"));
    ASSERT_TRUE(cache.put("u1", "custom_bitrate_limit", R"({"kbps":800})", "1"));
    auto a = cache.get("u1", "event_report_limit");
    auto b = cache.get("u1", "custom_bitrate_limit");
    ASSERT_TRUE(a && b);
    // Compared byte for byte, so the carriage return, the indentation and the escaped quote must
    // all survive; the cache may not store a re-serialized form.
    EXPECT_EQ(a->value, pretty);
    EXPECT_EQ(a->version, "3");
    EXPECT_EQ(b->value, R"({"kbps":800})");
    // The file keeps one line per entry.
    const std::string text = readFile(IniText::toUtf8(cache.path()));
    // Written raw, the three line breaks inside the first document would raise this count to
    // eight.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST(ConfigureHandler, MergesAnswerWithCachedPayloads) {
    ConfigureVersionCache cache = tempCache();
    // One item per case: "a" is new and carried as a string, "b" is unchanged with a held payload,
    // "c" is new and carried as an object, the map's text does not parse, "d" is unchanged with
    // nothing held, and "skipped" is no object and yields no entry.
    const std::string body = R"({"code":0,"msg":"ok","data":{)"
                             R"("a":{"version":"3","status":0,"data":"{\"x\" : 1}"},)"
                             R"("b":{"version":"2","status":1},)"
                             R"("c":{"version":"5","status":0,"data":{"y":[1, 2]}},)"
                             R"("controlled_ability_map":{"version":"1","status":0,"data":"not json"},)"
                             R"("d":{"version":"6","status":1},)"
                             R"("skipped":7}})";
    std::vector<QueryConfigureWidthVersionResponse> got;
    LogCapture log;
    VrelResponseHandler::configuresWithVersion(
        VrelHttpResponse{200, body}, {{"b", R"({"held":true})"}}, "u1", cache,
        [&got](const QueryConfigureWidthVersionResponse &r) { got.push_back(r); });
    // Nothing waits here, so the handler must have called back exactly once before it returned.
    ASSERT_EQ(got.size(), 1u);
    QueryConfigureWidthVersionResponse expected;
    expected.httpStatusCode = 200;
    expected.code = 0;
    expected.msg = "ok";
    // Each entry is data, version, status. Documents come back in compact form whichever way they
    // were carried: {"x" : 1} becomes {"x":1}. Where there is no usable payload the data is empty,
    // but version and status are kept.
    expected.configures = {{"a", {R"({"x":1})", "3", 0}},
                           {"b", {R"({"held":true})", "2", 1}},
                           {"c", {R"({"y":[1,2]})", "5", 0}},
                           {"controlled_ability_map", {"", "1", 0}},
                           {"d", {"", "6", 1}}};
    vreltest::expectRecord(expected, got[0]);

    // Only new, storable documents are written back.
    ASSERT_TRUE(cache.get("u1", "a"));
    EXPECT_EQ(cache.get("u1", "a")->version, "3");
    EXPECT_EQ(cache.get("u1", "c")->value, R"({"y":[1,2]})");
    // The payload of "b" was handed in by the caller and never put in this cache, so an entry here
    // could only come from a mistaken write-back.
    EXPECT_FALSE(cache.get("u1", "b"));
    EXPECT_FALSE(cache.get("u1", "controlled_ability_map"));

    EXPECT_TRUE(log.has("info", "QueryConfigureWidthVersionResponse httpStatusCode: 200, code: 0, msg: ok"));
    // The length is that of the compact {"x":1}, 7 characters, not the 9 received.
    EXPECT_TRUE(log.has("info", "  name: a, version: 3, status: 0, data length: 7"));
    EXPECT_EQ(log.count("name: controlled_ability_map"), 0);
}

TEST(ConfigureHandler, FailuresKeepEntriesReadSoFar) {
    ConfigureVersionCache cache = tempCache();
    struct Row {
        const char *what;
        int status;
        std::string body;
        size_t entries;
        int code;
    };
    // An answer that parses keeps its own code even when data is missing or of the wrong type. A
    // status that cannot be read turns code 0 into -1, yet item "a", read before it, is still
    // delivered, although it has no version.
    for (const Row &row : std::vector<Row>{
             {"data missing", 200, R"({"code":3,"msg":"m"})", 0, 3},
             {"data a number", 200, R"({"code":0,"msg":"m","data":5})", 0, 0},
             {"bad status after a good item", 200,
              R"({"code":0,"msg":"m","data":{"a":{"status":0,"data":"{\"k\":1}"},"b":{"status":"x"}}})", 1, -1},
             {"malformed", 200, R"({"code":)", 0, -1},
             {"http error", 502, "<html/>", 0, -1},
         }) {
        SCOPED_TRACE(row.what);
        std::vector<QueryConfigureWidthVersionResponse> got;
        VrelResponseHandler::configuresWithVersion(
            VrelHttpResponse{row.status, row.body}, {}, "u1", cache,
            [&got](const QueryConfigureWidthVersionResponse &r) { got.push_back(r); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].httpStatusCode, row.status);
        EXPECT_EQ(got[0].code, row.code);
        EXPECT_EQ(got[0].configures.size(), row.entries);
    }
    // An empty callback has to be tolerated even when the answer itself parses.
    EXPECT_NO_THROW(VrelResponseHandler::configuresWithVersion(VrelHttpResponse{200, "{}"}, {}, "u1", cache,
                                                               QueryConfigureWithVersionCallback()));
}

// The configure queries against a loopback API, with the product's cache file
// in this test's local application data folder.
class ConfigureQueries : public VrelTransportTest {
protected:
    // Routes have to be in place before the server listens, so this one is added ahead of the base
    // SetUp.
    void SetUp() override {
        server_.server().Post(
            VrelApiPath::kConfiguresWithVersion, [this](const httplib::Request &req, httplib::Response &res) {
                bool signedOk = BusinessApiServer::signatureValid(req, BusinessApiServer::kDefaultKey);
                std::lock_guard<std::mutex> lock(answerMutex_);
                // Recorded before the answer goes out, so a test that has received its answer
                // finds its request here. Badly signed requests are recorded too, but get a 403.
                bodies_.push_back(req.body);
                res.status = signedOk ? 200 : 403;
                res.set_content(answer_, "application/json");
            });
        VrelTransportTest::SetUp();
    }
    void answerWith(const std::string &text) {
        std::lock_guard<std::mutex> lock(answerMutex_);
        answer_ = text;
    }
    // The versions the last request sent, by name.
    std::map<std::string, std::string> sentVersions() {
        std::lock_guard<std::mutex> lock(answerMutex_);
        std::map<std::string, std::string> out;
        // Calling back() on an empty vector is undefined, so no request yet means an empty map.
        if (bodies_.empty()) {
            return out;
        }
        Poco::JSON::Parser parser;
        auto list = parser.parse(bodies_.back()).extract<Poco::JSON::Object::Ptr>()->getArray("configures");
        for (size_t i = 0; i < list->size(); ++i) {
            auto item = list->getObject(static_cast<unsigned>(i));
            // A name sent twice would collapse into one key, so the map's size counts distinct
            // names.
            out[item->getValue<std::string>("name")] = item->getValue<std::string>("version");
        }
        return out;
    }
    size_t requests() {
        std::lock_guard<std::mutex> lock(answerMutex_);
        return bodies_.size();
    }

    // Guards answer_ and bodies_, which the server's threads and the test's thread both use.
    std::mutex answerMutex_;
    std::string answer_ = R"({"code":0,"msg":"ok","data":{}})";
    std::vector<std::string> bodies_;
};

TEST_F(ConfigureQueries, SendsCachedVersionsAndStoresNewDocuments) {
    // This user id selects the cache entries, so it must equal the "u1" passed to put below.
    VrelBusinessFacade::setUserLogin("token-1", "u1");
    ASSERT_TRUE(ConfigureVersionCache::instance().put("u1", "a", R"({"held":1})", "7"));
    answerWith(R"({"code":0,"msg":"ok","data":{"a":{"version":"7","status":1},)"
               R"("b":{"version":"8","status":0,"data":"{\"fresh\":2}"}}})");

    Awaited<QueryMultiConfigureResponse> multi;
    VrelBusinessFacade::queryConfigures({"a", "b"}, multi.callback());
    auto first = multi.get();
    ASSERT_TRUE(first);
    // Nothing is held for "b" yet, so its version goes out as an empty string.
    EXPECT_EQ(sentVersions(), (std::map<std::string, std::string>{{"a", "7"}, {"b", ""}}));
    EXPECT_EQ(first->httpStatusCode, 200);
    EXPECT_EQ(first->code, 0);
    EXPECT_EQ(first->configures, (std::map<std::string, std::string>{{"a", R"({"held":1})"}, {"b", R"({"fresh":2})"}}));
    EXPECT_TRUE(std::filesystem::exists(IniText::toUtf8(BizCommon::getLocalAppDataDir()) + "/configures_info.ini"));

    // The next query of the same user sends the version it now holds.
    Awaited<QueryConfigureResponse> single;
    VrelBusinessFacade::queryConfigure("b", single.callback());
    auto second = single.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(sentVersions(), (std::map<std::string, std::string>{{"b", "8"}}));
    // The server still gives the same answer, with "b" at status 0, so this payload comes from the
    // answer and not from the cache.
    EXPECT_EQ(second->data, R"({"fresh":2})");
}

TEST_F(ConfigureQueries, WithoutUserIdNothingIsCachedOrSent) {
    answerWith(R"({"code":0,"msg":"ok","data":{"b":{"version":"8","status":0,"data":{"k":1}}}})");
    Awaited<QueryConfigureWidthVersionResponse> first;
    VrelBusinessFacade::queryConfiguresWithVersion({"b"}, first.callback());
    // The first answer offers a storable document at version 8. It must have arrived before the
    // second query starts, or the empty version sent then would prove nothing.
    ASSERT_TRUE(first.get());
    Awaited<QueryConfigureWidthVersionResponse> second;
    VrelBusinessFacade::queryConfiguresWithVersion({"b"}, second.callback());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(sentVersions(), (std::map<std::string, std::string>{{"b", ""}}));
}

TEST_F(ConfigureQueries, NameCountIsCheckedBeforeSending) {
    std::vector<std::string> names;
    // 31 names is one more than a query accepts; dropping the last one further down tests the
    // limit of 30 itself.
    for (int i = 0; i < 31; ++i) {
        names.push_back("n" + std::to_string(i));
    }
    for (const auto &list : {std::vector<std::string>{}, names}) {
        std::vector<QueryMultiConfigureResponse> got;
        LogCapture log;
        VrelBusinessFacade::queryConfigures(list, [&got](const QueryMultiConfigureResponse &r) { got.push_back(r); });
        ASSERT_EQ(got.size(), 1u); // answered on the calling thread
        EXPECT_EQ(got[0].httpStatusCode, 400);
        EXPECT_EQ(got[0].code, -1);
        EXPECT_EQ(got[0].msg, "Invalid size");
        EXPECT_TRUE(log.has("error", "size is invalid: "));
    }
    // The 400 above is therefore the facade's own answer, since neither list reached the server.
    EXPECT_EQ(requests(), 0u);

    names.pop_back();
    Awaited<QueryMultiConfigureResponse> thirty;
    VrelBusinessFacade::queryConfigures(names, thirty.callback());
    ASSERT_TRUE(thirty.get());
    EXPECT_EQ(sentVersions().size(), 30u);
    // An empty callback sends nothing.
    VrelBusinessFacade::queryConfigures(names, QueryMultiConfigureCallback());
    // Without this wait, a request wrongly sent for the empty callback might still be under way
    // when the count is taken.
    VrelBusinessFacade::waitAllRequests();
    EXPECT_EQ(requests(), 1u);
}

} // namespace
