#include <filesystem>
#include <fstream>
#include <iterator>

#include <QDir>
#include <gtest/gtest.h>

#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "platform/autostart_entry.h"
#include "platform/sysroot.h"
#include "platform/user_folders.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;
using quillon::test::LogCapture;

fs::path entryFile() {
    return platform::xdgConfigHome() / "autostart" / "QuillonLite.desktop";
}

// The entry's text; false when there is none.
bool entryText(std::string &out) {
    // A missing entry returns false and leaves out as it was, while an empty entry returns true
    // with empty text, so callers must check the result.
    std::ifstream in(entryFile(), std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void setEntryText(const std::string &text) {
    // An ofstream does not create folders, so the autostart folder is made first.
    fs::create_directories(entryFile().parent_path());
    std::ofstream(entryFile(), std::ios::binary | std::ios::trunc) << text;
}

// The model of the core application, with the stand-in service recording
// what it is told.
class SettingModelTest : public proxy_test::ProxyTest {
protected:
    void SetUp() override {
        SettingModel::resetForTesting();
        ProxyTest::SetUp();
        SettingModel::setLauncherPathSource([] { return QString("/opt/kit/bin/QuillonLiteInner"); });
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
            // The predicate may run more than once, so the list is rebuilt from the whole
            // recording each time; otherwise commands would count twice. A list that stays too
            // short is still returned and fails the caller's comparison.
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

TEST_F(SettingModelTest, FirstQueryReadsTheAutostartEntryOnce) {
    struct Case {
        const char *what;
        bool present;
        std::string text;
        bool expected;
    };
    const std::string head = "[Desktop Entry]\nType=Application\nName=x\n";
    // Only the last row counts as enabled: it has the group header, a non-empty Exec and no key
    // that hides or disables it. The command is not compared with the launcher, since
    // /usr/bin/other is accepted.
    for (const Case &c : std::vector<Case>{
             {"missing", false, "", false},
             {"empty command", true, head + "Exec=\n", false},
             {"no command", true, head, false},
             {"not a desktop entry", true, "Exec=/usr/bin/other\n", false},
             {"hidden (deleted by the person)", true, head + "Exec=/usr/bin/other\nHidden=true\n", false},
             {"switched off", true, head + "Exec=/usr/bin/other\nX-GNOME-Autostart-enabled=false\n", false},
             {"other program", true, head + "Exec=\"/usr/bin/other\"\n", true}}) {
        SCOPED_TRACE(c.what);
        SettingModel::resetForTesting();
        fs::remove(entryFile());
        if (c.present) {
            setEntryText(c.text);
        }
        SettingModel fresh;
        EXPECT_EQ(fresh.isAutoRunEnabled(), c.expected);
        // Later changes by other programs are not seen.
        setEntryText(c.expected ? "" : head + "Exec=x\n");
        // The entry now says the opposite of c.expected, so reading the disk again would flip this
        // answer.
        EXPECT_EQ(fresh.isAutoRunEnabled(), c.expected);
    }
}

TEST_F(SettingModelTest, EveryChangeWritesTheAutostartEntryAndTellsTheService) {
    connectToStandIn();
    LogCapture log;
    model->setAutoRun(true);
    std::string text;
    ASSERT_TRUE(entryText(text));
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"/opt/kit/bin/QuillonLiteInner\" \"--auto-run\"\n"), std::string::npos) << text;
    EXPECT_TRUE(platform::autostart::isEnabled("QuillonLite"));
    EXPECT_TRUE(model->isAutoRunEnabled());
    EXPECT_TRUE(log.has("info", "cmd:\"/opt/kit/bin/QuillonLiteInner\" \"--auto-run\""));
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange success, auto run: 1"));

    // A restart reads what was written.
    SettingModel::resetForTesting();
    EXPECT_TRUE(SettingModel().isAutoRunEnabled());

    model->setAutoRun(false);
    // Switching off deletes the file rather than marking the entry hidden or disabled.
    EXPECT_FALSE(entryText(text));
    EXPECT_FALSE(model->isAutoRunEnabled());
    // Removing a value that is not there counts as removed.
    model->setAutoRun(false);
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange success, auto run: 0"));

    app->syncAutoRunSetting();
    // Three setAutoRun calls give true, false, false, the last although nothing changed;
    // syncAutoRunSetting adds the current state, false.
    EXPECT_EQ(autoRunCommands(4), (std::vector<bool>{true, false, false, false}));
}

TEST_F(SettingModelTest, FailedWriteKeepsTheOldStateAndReportsIt) {
    connectToStandIn();
    model->setAutoRun(true);
    // A folder in the entry's place can be neither removed nor replaced.
    fs::remove(entryFile());
    // The folder gets a child because fs::remove would delete an empty one, and the switch-off
    // would then succeed.
    fs::create_directories(entryFile() / "inside");
    LogCapture log;
    model->setAutoRun(false);
    EXPECT_TRUE(model->isAutoRunEnabled());
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange, autostart entry error: cannot remove"));
    model->setAutoRun(true);
    EXPECT_TRUE(log.has("info", "SettingModel::onEventReqAutoRunChange, autostart entry error: cannot write"));
    EXPECT_TRUE(fs::is_directory(entryFile() / "inside"));

    // The service is told the state that holds, not the one asked for: the failed switch-off sends
    // true.
    EXPECT_EQ(autoRunCommands(3), (std::vector<bool>{true, true, true}));
}

TEST_F(SettingModelTest, WithoutLauncherEnablingWritesNothing) {
    connectToStandIn();
    SettingModel::setLauncherPathSource([] { return QString(); });
    EXPECT_FALSE(model->isAutoRunEnabled());
    model->setAutoRun(true);
    EXPECT_FALSE(model->isAutoRunEnabled());
    std::string text;
    EXPECT_FALSE(entryText(text));
    // Enabling was asked for, but without a launcher path the state stays off, and false is what
    // the service hears.
    EXPECT_EQ(autoRunCommands(1), (std::vector<bool>{false}));
}

TEST(SettingModelLauncher, LauncherPathFromArgumentsOrTheProgramItself) {
    const QString program = "/usr/bin/QuillonLiteInner";
    EXPECT_EQ(SettingModel::launcherPathFrom({"prog", "--lite-launcher-path", "/x/y.exe"}, program), "/x/y.exe");
    // The option as the last argument names nothing: the program starts itself.
    EXPECT_EQ(SettingModel::launcherPathFrom({"prog", "--lite-launcher-path"}, program), program);
    EXPECT_EQ(SettingModel::launcherPathFrom({"prog"}, ""), "");
}

} // namespace
