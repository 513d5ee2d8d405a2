/*
 * Exercises the configured page URLs (fetching, merging with defaults, keeping the result) and the
 * helpers that measure, wrap and shorten text for a font. In the URL tests serve() stores an
 * answer, a server thread returns it, and fetch() waits for both the callback and the request
 * thread before the map is compared. The default URLs are built from the web host in the
 * process-wide VrelDeployment, so that must be set before they are read. The text tests take their
 * decisive widths from live font metrics, so the expected breaks follow the font in use.
 */
#include <filesystem>
#include <fstream>

#include <QFontInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/common/url_config.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/vrel_transport_test.h"

namespace {

using Common::UrlConfig;
using quillon::test::LogCapture;

// The remote configuration value served by a loopback business API.
class UrlConfigTest : public VrelTransportTest {
protected:
    void SetUp() override {
        // The handler runs on a server thread while the test thread calls serve() and queries(),
        // so everything it touches goes through answerMutex_.
        server_.server().Post(VrelApiPath::kConfiguresWithVersion,
                              [this](const httplib::Request &, httplib::Response &res) {
                                  std::lock_guard<std::mutex> lock(answerMutex_);
                                  ++queries_;
                                  res.set_content(answer_, "application/json");
                              });
        VrelTransportTest::SetUp();
        // Only webHost is replaced in a copy of the current deployment. The other settings stay as
        // they are after the base set-up, which is why this comes after it.
        VrelDeployment d = VrelDeployment::current();
        d.webHost = "https://web.test";
        VrelDeployment::set(d);
    }
    // Answers with the configuration value `text` (absent when null).
    void serve(const char *text) {
        std::string body = R"({"code":0,"msg":"ok","data":{)";
        if (text) {
            // The configuration value travels as a JSON string inside the JSON answer, so
            // QJsonDocument has to escape it: {} is sent as "data":"{}". This also lets a case
            // send text that is not JSON at all, such as nope, within a valid answer.
            QJsonObject item{{"version", "1"}, {"status", 0}, {"data", QString(text)}};
            body +=
                "\"win_h5_entrance_url_config\":" + QJsonDocument(item).toJson(QJsonDocument::Compact).toStdString();
        }
        // The two braces close the data object and the answer itself. With a null text the body is
        // {"code":0,"msg":"ok","data":{}}, a successful answer without the key.
        body += "}}";
        std::lock_guard<std::mutex> lock(answerMutex_);
        answer_ = body;
    }
    UrlConfig::UrlMap fetch(UrlConfig &config) {
        Awaited<UrlConfig::UrlMap> got;
        config.get_config_and_go(got.callback());
        auto map = got.get();
        // The answer's thread still holds the configuration's lock as it hands
        // the map over: the configuration may go only once that thread is done.
        VrelBusinessFacade::waitAllRequests();
        // No answer becomes an empty map, which differs from the three-entry maps the tests
        // expect, so a lost callback shows up as a failed comparison rather than a null
        // dereference.
        return map ? *map : UrlConfig::UrlMap{};
    }
    int queries() {
        std::lock_guard<std::mutex> lock(answerMutex_);
        return queries_;
    }

    // Guards answer_ and queries_, which the test thread shares with the server's handler threads.
    std::mutex answerMutex_;
    std::string answer_;
    int queries_ = 0;
};

TEST_F(UrlConfigTest, RemoteValueReplacesDefaultsMemberByMember) {
    // Keys 0, 1 and 2 stand for the members cloud_device, purchase_center and consumption_record.
    // A member missing from the remote value keeps the default under its key.
    const UrlConfig::UrlMap defaults{{0, "https://web.test/cloud-device"},
                                     {1, "https://web.test/recharge/win"},
                                     {2, "https://web.test/consumption-record"}};
    struct Case {
        const char *what;
        const char *value;
        UrlConfig::UrlMap expected;
        // Null means the value was accepted, and the test then looks for the info line with the
        // resulting URL instead of an error line.
        const char *errorLine;
    };
    UrlConfig::UrlMap onlyPurchase = defaults;
    onlyPurchase[1] = "https://shop.test/buy";
    UrlConfig::UrlMap numeric = defaults;
    // A JSON number is taken over as its text, so 42 becomes "42" and is not replaced by the
    // default.
    numeric[0] = "42";
    for (const Case &c : std::vector<Case>{
             {"empty object", "{}", defaults, nullptr},
             {"one member", R"({"purchase_center":"https://shop.test/buy","other":1})", onlyPurchase, nullptr},
             {"number as text", R"({"cloud_device":42})", numeric, nullptr},
             {"not json", "nope", defaults, "[cpc] parse url config error: "},
             {"array", "[1,2]", defaults, "[cpc] parse url config error: "},
             {"absent", nullptr, defaults, "[cpc] parse url config error: config not found"},
         }) {
        SCOPED_TRACE(c.what);
        serve(c.value);
        // A new object per case, because a configuration that already has its map answers from it
        // and would not ask the server again.
        UrlConfig config;
        // Capturing starts before the fetch, since the lines looked for are written while the
        // answer is handled.
        LogCapture log;
        EXPECT_EQ(fetch(config), c.expected);
        if (c.errorLine) {
            EXPECT_TRUE(log.has("error", c.errorLine)) << log.text();
        } else {
            EXPECT_TRUE(log.has("info", "[cpc] url [1] = " + c.expected.at(1)));
        }
    }
}

TEST_F(UrlConfigTest, LaterCallsAnswerFromTheStoredMap) {
    serve(R"({"consumption_record":"https://r.test"})");
    UrlConfig config;
    EXPECT_EQ(fetch(config).at(2), "https://r.test");
    // Read after the first fetch has finished, so that any request made by the second call would
    // show as a higher count.
    const int before = queries();
    std::vector<UrlConfig::UrlMap> got;
    config.get_config_and_go([&got](const UrlConfig::UrlMap &m) { got.push_back(m); });
    ASSERT_EQ(got.size(), 1u); // on this thread, at once
    EXPECT_EQ(got[0].at(2), "https://r.test");
    EXPECT_EQ(queries(), before);
}

TEST_F(UrlConfigTest, AnswerAfterDestructionIsDropped) {
    serve("{}");
    bool called = false;
    {
        UrlConfig config;
        config.get_config_and_go([&called](const UrlConfig::UrlMap &) { called = true; });
    }
    // Lets the pending answer run its course before the flag is read. Without the wait the check
    // could pass merely because the answer had not come yet, and the lambda could outlive the
    // local it refers to.
    VrelBusinessFacade::waitAllRequests();
    EXPECT_FALSE(called);
}

TEST(UrlConfigDeployment, DefaultsLiveOnTheWebHostTheDeploymentFileNames) {
    const std::filesystem::path folder = quillon::test::makeTempDir("deployment");
    const VrelDeployment kept = VrelDeployment::current();
    const struct {
        const char *webHost; // as written in the file
        // Empty when the host in the file is not accepted; the defaults then shrink to bare paths
        // such as /cloud-device.
        std::string used;    // the host the defaults begin with
    } cases[] = {
        {"https://pages.test", "https://pages.test"},
        {"https://pages.test/", "https://pages.test"},
        {"http://plain.test", ""}, // the pages carry the session: never plain HTTP
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.webHost);
        const std::string path = (folder / "vrel_business.json").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load() reads it.
        std::ofstream(path) << R"({"api_addresses":["","",""],"web_host":")" << c.webHost << "\"}";
        VrelDeployment d;
        ASSERT_TRUE(VrelDeployment::load(path, d));
        VrelDeployment::set(d);
        EXPECT_EQ(UrlConfig::defaultUrls(), (UrlConfig::UrlMap{{0, c.used + "/cloud-device"},
                                                               {1, c.used + "/recharge/win"},
                                                               {2, c.used + "/consumption-record"}}));
    }
    // The deployment is shared by the whole process, so the tests that follow need the earlier one
    // back.
    VrelDeployment::set(kept);
}

// ---- text fitting against the metrics of the substituted font ----

class TextFittingTest : public ::testing::Test {
protected:
    // Must stay declared before metrics, which is built from it: members are initialised in the
    // order of declaration.
    QFont font = Common::interfaceFont(14, QFont::Normal);
    QFontMetrics metrics{font};
};

TEST_F(TextFittingTest, DefaultFontFallsBackToTheInstalledFamily) {
    // QFontInfo reports the family really used for drawing, not the one requested, so this depends
    // on the fonts installed on the machine.
    EXPECT_EQ(QFontInfo(Common::getDefaultFont()).family(), "WenQuanYi Micro Hei");
    EXPECT_EQ(QFontInfo(font).family(), "WenQuanYi Micro Hei");
}

TEST_F(TextFittingTest, ElideAndMeasure) {
    const QString text = "远程协助 remote";
    const int advance = metrics.horizontalAdvance(text);
    // The limit is inclusive: text exactly as wide as the room stays whole, and one pixel less
    // shortens it.
    EXPECT_EQ(Common::elideToWidth(text, advance, font, Qt::ElideRight), text);
    EXPECT_EQ(Common::elideToWidth(text, advance - 1, font, Qt::ElideRight),
              metrics.elidedText(text, Qt::ElideRight, advance - 1));
    EXPECT_EQ(Common::getTextSize(text, font), QSize(advance, metrics.height()));
    EXPECT_EQ(Common::getTextAdvance(font, text), advance);
}

TEST_F(TextFittingTest, WrappedRowsAndLastLineWidth) {
    const QString line = "abcdefghij";
    const int a = metrics.horizontalAdvance(line);
    // If the line is 80 px wide, w is 41: the text needs two rows and its last row is 80 - 41 = 39
    // px wide.
    const int w = a / 2 + 1; // two rows per line
    const QString three = line + "\n\n" + line;
    EXPECT_EQ(Common::getWrappedLineCount(font, three, w), 4u); // the empty line takes no row
    // Each row counts as the font height plus one pixel.
    EXPECT_EQ(Common::getWrappedTextHeight(font, three, w), 4 * (metrics.height() + 1));
    EXPECT_EQ(Common::getLastLineWidth(font, line, w), a - w);
    // Empty text reports the whole width, and so does a line that fills its row exactly, instead
    // of 0.
    EXPECT_EQ(Common::getLastLineWidth(font, "", 100), 100);
    EXPECT_EQ(Common::getLastLineWidth(font, line, a), a); // exact multiple
    for (int width : {0, -5}) {
        EXPECT_EQ(Common::getWrappedLineCount(font, three, width), 0u);
        EXPECT_EQ(Common::getWrappedTextHeight(font, three, width), 0);
        EXPECT_EQ(Common::getLastLineWidth(font, three, width), 0);
    }
}

TEST_F(TextFittingTest, SplitWrappedLines) {
    // The entry is there to show that a zero width leaves the caller's list untouched.
    QStringList lines{"keep"};
    Common::splitWrappedLines(font, QTextOption::WrapAtWordBoundaryOrAnywhere, "text", 0, lines);
    EXPECT_EQ(lines, QStringList{"keep"});
    lines.clear();
    const QString text = "one two three four five six";
    Common::splitWrappedLines(font, QTextOption::WrapAtWordBoundaryOrAnywhere, text,
                              metrics.horizontalAdvance("one two "), lines);
    // Where the breaks fall depends on the font, so only a lower bound is given. The joined text
    // proves that no character is lost, not even the spaces at the breaks.
    EXPECT_GE(lines.size(), 3);
    EXPECT_EQ(lines.join(""), text);

    QTextEdit edit;
    QStringList shown;
    Common::splitWrappedLinesByWidget(font, QTextOption::WrapAnywhere, text, 120, shown, &edit);
    EXPECT_EQ(shown.join(""), text);
    // The widget variant lays the text out in the editor it is given and leaves that editor at the
    // requested width.
    EXPECT_EQ(edit.width(), 120);
}

TEST_F(TextFittingTest, EmbeddedPartIsShortenedUntilTheTextFits) {
    const QString head = "Send ";
    const QString part = "a-very-long-file-name-that-goes-on-and-on.txt";
    const QString tail = " to the desk?";
    const QString text = head + part + tail;
    // Room for the head, the first eleven characters of the part, the dots and the tail, with 2 px
    // to spare. The head and tail must survive whole; only the part gives way.
    const int width = metrics.horizontalAdvance(head + "a-very-long..." + tail) + 2;
    const QString fitted =
        Common::elideEmbeddedTextByLayout(font, QTextOption::WrapAtWordBoundaryOrAnywhere, text, part, width, 1);
    EXPECT_TRUE(fitted.startsWith(head + "a-very-long"));
    EXPECT_TRUE(fitted.endsWith("..." + tail));
    EXPECT_LE(metrics.horizontalAdvance(fitted), width);

    // Part twice, missing, or a text that fits: unchanged.
    EXPECT_EQ(Common::elideEmbeddedTextByLayout(font, QTextOption::WrapAnywhere, "ab ab", "ab", 5, 1), "ab ab");
    EXPECT_EQ(Common::elideEmbeddedTextByLayout(font, QTextOption::WrapAnywhere, text, "zzz", 5, 1), text);
    EXPECT_EQ(Common::elideEmbeddedTextByLayout(font, QTextOption::WrapAnywhere, text, part, 10000, 1), text);
    // Even without the part nothing fits: head, dots and tail.
    EXPECT_EQ(Common::elideEmbeddedTextByLayout(font, QTextOption::WrapAnywhere, text, part, 20, 1),
              head + "..." + tail);

    QTextEdit edit;
    const QString byWidget =
        Common::elideEmbeddedText(font, QTextOption::WrapAnywhere, text, part, width + 40, 1, &edit);
    EXPECT_TRUE(byWidget.endsWith("..." + tail));
}

} // namespace
