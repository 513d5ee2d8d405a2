// Log collection: the archive of the install tree's log folders, its upload
// to the file picker and the user-log report through the crash reporter.
#include <filesystem>
#include <fstream>
#include <set>

#include <Poco/Zip/ZipArchive.h>

#include "mainmodel_fixture.h"
#include "modules/coreapp/mainframe/model/log_archive.h"
#include "modules/coreapp/utils/data_report/crash_report.h"
#include "platform/sysroot.h"
#include "support/log_capture.h"

using namespace mainmodel_test;
using quillon::test::LogCapture;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Entry names of a zip file, with the uncompressed text of each file.
std::map<std::string, std::string> zipEntries(const fs::path &zip) {
    std::ifstream in(zip, std::ios::binary);
    Poco::Zip::ZipArchive archive(in);
    std::map<std::string, std::string> out;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
        out[it->first] = std::to_string(it->second.getUncompressedSize());
    }
    return out;
}

std::set<std::string> entryNames(const std::map<std::string, std::string> &entries) {
    std::set<std::string> out;
    for (const auto &[name, size] : entries) {
        out.insert(name);
    }
    return out;
}

// An install tree of its own in the test's sysroot.
class LogArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = quillon::test::makeTempDir("install");
        MainModel::setInstallRootDir((root / "").u16string());
        // The program's own log folder, as the rotating log names it.
        writeFile(root / "log/client/Log/log_1.txt", "client line\r\n");
    }
    void TearDown() override { MainModel::setInstallRootDir(u""); }

    fs::path archive(const std::string &name = "a.zip") const { return root / "log/client" / name; }

    fs::path root;
};

} // namespace

TEST_F(LogArchiveTest, CollectsTheProgramsLogsAloneWhenNoComponentIsInstalled) {
    std::u16string path;
    ASSERT_EQ(createLogZipFile(u"a.zip", &path), 0);
    EXPECT_EQ(fs::path(path), archive());
    EXPECT_EQ(entryNames(zipEntries(archive())), (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt"}));
    EXPECT_EQ(zipEntries(archive())["ZqLiteLog/log_1.txt"], "13");
}

TEST_F(LogArchiveTest, FindsEveryComponentFolderWhateverItsLetterCase) {
    writeFile(root / "log/SERVER/LOG/s.txt", "s");
    writeFile(root / "log/upgrade/Log/u.txt", "u");
    writeFile(root / "log/Service/log/sub/v.txt", "v");
    writeFile(root / "log/Launcher/log/l.txt", "l");
    writeFile(root / "Plugins/Log/Tarnix_Helper_Plugin/LOG/p.txt", "p");
    writeFile(fs::path(platform::tempPathWithSeparator()) / "quillonlite/setup.log", "i");
    LogCapture log;
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(zipEntries(archive())),
              (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt", "ServerLog/", "ServerLog/s.txt",
                                     "UpgradeLog/", "UpgradeLog/u.txt", "ServiceLog/", "ServiceLog/sub/",
                                     "ServiceLog/sub/v.txt", "LauncherLog/", "LauncherLog/l.txt", "TarnixPluginLog/",
                                     "TarnixPluginLog/p.txt", "InstallLog/", "InstallLog/setup.log"}));
    EXPECT_EQ(log.count("upload installLog log: "), 1);
}

TEST_F(LogArchiveTest, SkipsAComponentWithoutLogsAndLinksInsideLogFolders) {
    fs::create_directories(root / "log/server"); // installed, never ran
    writeFile(root / "secret.txt", "not a log");
    fs::create_symlink(root / "secret.txt", root / "log/client/Log/pulled.txt");
    fs::create_directory_symlink(root / "log/client/Log", root / "log/client/Log/loop");
    LogCapture log;
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(zipEntries(archive())), (std::set<std::string>{"ZqLiteLog/", "ZqLiteLog/log_1.txt"}));
    EXPECT_EQ(log.count("log folder missing, skipped"), 1);
    EXPECT_EQ(log.count("log archive skips link"), 2);
}

TEST_F(LogArchiveTest, ReplacesAnArchiveOfTheSameName) {
    writeFile(archive(), "old content that is no zip");
    ASSERT_EQ(createLogZipFile(u"a.zip"), 0);
    EXPECT_EQ(entryNames(zipEntries(archive())).count("ZqLiteLog/log_1.txt"), 1u);
}

TEST_F(LogArchiveTest, RefusesWithoutTheProgramsLogsOrAtTheFileSystemRoot) {
    LogCapture log;
    fs::remove_all(root / "log/client/Log");
    fs::create_directories(root / "log/client");
    EXPECT_EQ(createLogZipFile(u"a.zip"), 1);
    EXPECT_EQ(log.count("upload log error: "), 1);

    for (const char16_t *refused : {u"/", u"//"}) {
        MainModel::setInstallRootDir(refused);
        std::u16string path = u"unchanged";
        EXPECT_EQ(createLogZipFile(u"a.zip", &path), 1);
        EXPECT_EQ(path, u"unchanged");
        EXPECT_TRUE(logArchiveFolder().empty());
    }
}

namespace {

class RecordingCrashBackend : public ConfigOnlyCrashBackend {
public:
    void captureEvent(const std::vector<std::pair<std::string, std::string>> &exception) override {
        captured.push_back(exception);
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> captured;
};

// The upload path against the loopback business API, whose upload URL is a
// handler of the same server.
class LogUploadTest : public MainModelTest {
protected:
    void SetUp() override {
        server_.server().Post(kUploadPath, [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> lock(uploadMutex);
                uploads.push_back({req.method, req.path, req.body, req.headers});
            }
            std::lock_guard<std::mutex> lock(uploadMutex);
            res.status = uploadStatus;
            res.set_content(uploadBody, "application/json");
        });
        MainModelTest::SetUp();
        root = quillon::test::makeTempDir("install");
        MainModel::setInstallRootDir((root / "").u16string());
        writeFile(root / "log/client/Log/log_1.txt", "client line\r\n");
        answer(VrelApiPath::kToolFpTokenLogArchive, 200,
               R"({"code":0,"msg":"ok","data":{"token":"up-token","req_url":")" + server_.baseUrl() + kUploadPath +
                   R"(","ttl":60}})");
    }
    void TearDown() override {
        MainModelTest::TearDown();
        MainModel::setInstallRootDir(u"");
    }

    void setUpload(int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(uploadMutex);
        uploadStatus = status;
        uploadBody = body;
    }
    std::vector<Seen> uploaded() {
        std::lock_guard<std::mutex> lock(uploadMutex);
        return uploads;
    }
    std::vector<fs::path> archives() {
        std::vector<fs::path> out;
        for (const auto &entry : fs::directory_iterator(root / "log/client")) {
            if (entry.path().extension() == ".zip") {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    static constexpr const char *kUploadPath = "/fp/upload";
    fs::path root;
    std::mutex uploadMutex;
    std::vector<Seen> uploads;
    int uploadStatus = 200;
    std::string uploadBody = R"({"fsize":10,"url":"https://files/x.zip","md5":"m","mime":"application/zip"})";
};

} // namespace

TEST_F(LogUploadTest, AnAcceptedUploadIsReportedAndItsArchiveRemoved) {
    struct Case {
        const char *name;
        std::string userDeviceId;
        std::string body;
        size_t extraKeys;
        std::string url;
    } cases[] = {
        {"collected for a user device", "ud-1", uploadBody, 4, "https://files/x.zip"},
        {"collected for this device", "", R"({"fsize":10,"url":"","md5":"m","mime":"application/zip"})", 3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setUpload(200, c.body);
        const size_t before = businessEvents("client_upload_log").size();
        model().fetchUploadLogUrl("col-1", c.userDeviceId, "dev-1");
        ASSERT_TRUE(
            settle([&] { return businessEvents("client_upload_log").size() == before + 1 && archives().empty(); }));
        const BusinessEvent e = businessEvents("client_upload_log").back();
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.msg, "ok");
        EXPECT_EQ(e.extra.size(), c.extraKeys);
        EXPECT_EQ(e.extra.at("collect_id"), "col-1");
        EXPECT_EQ(e.extra.at("device_id"), "dev-1");
        EXPECT_EQ(e.extra.at("url"), c.url);
        if (!c.userDeviceId.empty()) {
            EXPECT_EQ(e.extra.at("user_device_id"), c.userDeviceId);
        }
        const Seen sent = uploaded().back();
        EXPECT_EQ(sent.header("Authorization"), "up-token");
        EXPECT_EQ(sent.body.substr(0, 2), "PK");
        EXPECT_TRUE(archives().empty());
    }
}

TEST_F(LogUploadTest, ARefusedTokenOrUploadKeepsTheArchiveOrSendsNothing) {
    LogCapture log;
    answer(VrelApiPath::kToolFpTokenLogArchive, 200, R"({"code":5,"msg":"no"})");
    model().fetchUploadLogUrl("col-1", "", "dev-1");
    ASSERT_TRUE(settle([&] { return log.count("getUploadLogToken failed!") == 1; }));
    EXPECT_TRUE(uploaded().empty());
    EXPECT_TRUE(archives().empty());

    answer(VrelApiPath::kToolFpTokenLogArchive, 200,
           R"({"code":0,"msg":"ok","data":{"token":"up-token","req_url":")" + server_.baseUrl() + kUploadPath +
               R"(","ttl":60}})");
    setUpload(500, R"({"error":"full"})");
    model().fetchUploadLogUrl("col-2", "", "dev-1");
    ASSERT_TRUE(settle([&] { return log.count("UploadToFilepicker failed!") == 1; }));
    EXPECT_EQ(uploaded().size(), 1u);
    EXPECT_EQ(archives().size(), 1u);
    EXPECT_TRUE(businessEvents("client_upload_log").empty());
    EXPECT_EQ(log.count("up-token"), 0);
}

TEST_F(LogUploadTest, TheAcknowledgementDoesNotHoldTheUploadBack) {
    answer(VrelApiPath::kRoomNotifyUserDeviceUploadLog, 500, R"({"code":500,"msg":"down"})");
    LogCapture log;
    model().uploadLog("col-7");
    ASSERT_TRUE(settle([&] {
        return businessEvents("client_upload_log").size() == 1 && archives().empty() &&
               log.count("queryNotifyUploadLog res.httpCode: 500") == 1;
    }));
    const auto acks = requestsFor(VrelApiPath::kRoomNotifyUserDeviceUploadLog);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].body.find("col-7"), std::string::npos);
    EXPECT_EQ(businessEvents("client_upload_log")[0].extra.at("device_id"), app_->getDeviceId());
}

TEST_F(LogUploadTest, AModelGoneBeforeTheTokenArrivesUploadsNothing) {
    holdAnswers();
    model().fetchUploadLogUrl("col-1", "", "dev-1");
    model_.reset();
    releaseAnswers();
    ASSERT_TRUE(settle([&] { return requestsFor(VrelApiPath::kToolFpTokenLogArchive).size() == 1; }));
    pump(200);
    EXPECT_TRUE(uploaded().empty());
    EXPECT_TRUE(archives().empty());
}

TEST_F(LogUploadTest, TheUserLogReportReachesTheCrashReporterAndItsArchiveIsRemoved) {
    RecordingCrashBackend backend;
    setCrashReportBackend(&backend);
    struct Outcome {
        std::vector<bool> values;
        void on(const void *, bool &v) { values.push_back(v); }
    } outcome;
    auto *handle = new UploadLogHandle;
    handle->extraFields = {{"feedback_id", "f-1"}};
    handle->uploadLogFinishedEvent += Poco::delegate(&outcome, &Outcome::on);
    handle->uploadLogFinishedEvent += Poco::delegate(&model(), &MainModel::onEventUploadLogFinished);
    handle->run(); // deletes itself
    setCrashReportBackend(nullptr);
    ASSERT_EQ(outcome.values, std::vector<bool>{true});
    ASSERT_EQ(backend.captured.size(), 1u);
    const auto &fields = backend.captured[0];
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"type", "user_log"}));
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"value", "log"}));
    EXPECT_EQ(fields[2].first, "uuid");
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"feedback_id", "f-1"}));
    LogCapture log;
    ASSERT_TRUE(
        settle([&] { return archives().empty() && log.count("onEventUploadLogFinished uploadLogFinished:1") == 1; }));
}
