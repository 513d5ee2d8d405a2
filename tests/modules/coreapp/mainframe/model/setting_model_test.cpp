#include <filesystem>
#include <fstream>

#include <QDir>
#include <gtest/gtest.h>

#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "platform/registry.h"
#include "platform/sysroot.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

namespace reg = platform::registry;
using quillon::test::LogCapture;

constexpr char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

bool runValue(std::u16string &out) {
    reg::Key key;
    return reg::Key::open(reg::Hive::CurrentUser, kRunKey, reg::Access::Read, key) == reg::kSuccess &&
           key.getString(u"QuillonLite", out) == reg::kSuccess;
}

void setRunValue(const std::u16string &text) {
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, kRunKey, key), reg::kSuccess);
    ASSERT_EQ(key.setString(u"QuillonLite", text), reg::kSuccess);
}

// The model of the core application, with the stand-in service recording
// what it is told.
class SettingModelTest : public proxy_test::ProxyTest {
protected:
    void SetUp() override {
        SettingModel::resetForTesting();
        ProxyTest::SetUp();
        SettingModel::setLauncherPathSource([] { return QString("/opt/kit/QuillonLite.exe"); });
        model = app->getSettingModel();
    }
    void TearDown() override {
        ProxyTest::TearDown();
        SettingModel::resetForTesting();
    }
    // The autorun commands the stand-in received, in order, once there are n.
    std::vector<bool> autoRunCommands(size_t n) {
        std::vector<bool> states;
        proxy_test::waitFor([&] {
            states.clear();
            for (const QJsonObject &line : standIn.recorded()) {
                if (line.value("cmd").toInt() == 13) {
                    states.push_back(line.value("data").toBool());
                }
            }
            return states.size() >= n;
        });
        return states;
    }
    SettingModel *model = nullptr;
};

TEST_F(SettingModelTest, FirstQueryReadsTheRunValueOnce) {
    struct Case {
        const char *what;
        bool present;
        std::u16string text;
        bool expected;
    };
    for (const Case &c : std::vector<Case>{{"missing", false, u"", false},
                                           {"empty", true, u"", false},
                                           {"other program", true, u"\"/usr/bin/other\"", true}}) {
        SCOPED_TRACE(c.what);
        SettingModel::resetForTesting();
        if (c.present) {
            setRunValue(c.text);
        }
        SettingModel fresh;
        EXPECT_EQ(fresh.isAutoRunEnabled(), c.expected);
        // Later changes by other programs are not seen.
        setRunValue(u"x");
        EXPECT_EQ(fresh.isAutoRunEnabled(), c.expected);
    }
}

TEST_F(SettingModelTest, EveryChangeWritesTheRunValueAndTellsTheService) {
    connectToStandIn();
    LogCapture log;
    model->setAutoRun(true);
    std::u16string text;
    ASSERT_TRUE(runValue(text));
    EXPECT_EQ(text, u"\"/opt/kit/QuillonLite.exe\"");
    EXPECT_TRUE(model->isAutoRunEnabled());
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange success, auto run: 1"));

    model->setAutoRun(false);
    EXPECT_FALSE(runValue(text));
    EXPECT_FALSE(model->isAutoRunEnabled());
    // Removing a value that is not there counts as removed.
    model->setAutoRun(false);
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange success, auto run: 0"));

    app->syncAutoRunSetting();
    EXPECT_EQ(autoRunCommands(4), (std::vector<bool>{true, false, false, false}));
}

TEST_F(SettingModelTest, FailedWriteKeepsTheOldStateAndReportsIt) {
    connectToStandIn();
    model->setAutoRun(true);
    // A damaged hive refuses every change.
    std::ofstream(platform::sysrootPath() / "registry" / "HKCU.json", std::ios::trunc) << "{ not json";
    LogCapture log;
    model->setAutoRun(false);
    EXPECT_TRUE(model->isAutoRunEnabled());
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange, registry error"));

    EXPECT_EQ(autoRunCommands(2), (std::vector<bool>{true, true}));
}

TEST_F(SettingModelTest, WithoutLauncherEnablingWritesNothing) {
    connectToStandIn();
    SettingModel::setLauncherPathSource([] { return QString(); });
    EXPECT_FALSE(model->isAutoRunEnabled());
    model->setAutoRun(true);
    EXPECT_FALSE(model->isAutoRunEnabled());
    std::u16string text;
    EXPECT_FALSE(runValue(text));
    EXPECT_EQ(autoRunCommands(1), (std::vector<bool>{false}));
}

TEST(SettingModelLauncher, LauncherPathFromArgumentsOrApplicationFolder) {
    const QString dir = QString::fromStdString(quillon::test::makeTempDir("app").string());
    EXPECT_EQ(SettingModel::launcherPathFrom({"prog", "--lite-launcher-path", "/x/y.exe"}, dir), "/x/y.exe");
    EXPECT_EQ(SettingModel::launcherPathFrom({"prog", "--lite-launcher-path"}, dir), "");
    std::ofstream((dir + "/QuillonLite.exe").toStdString()) << "";
    EXPECT_EQ(SettingModel::launcherPathFrom({"prog", "--lite-launcher-path"}, dir), dir + "/QuillonLite.exe");
}

} // namespace
