#pragma once

// The program's application object against a running stand-in service, its
// pipe connected and the connection's first commands sent. Subclasses give
// the stand-in a script.
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTest>

#include "app_fixture.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "platform/service_control.h"
#include "support/log_capture.h"
#include "support/stand_in_process.h"
#include "zq_lite/homepage/zq_lite_main_window.h"

// The values of one key over the stand-in's recorded lines, in order.
inline std::vector<int> recordedInts(const quillon::test::StandInProcess &standIn, const char *key) {
    std::vector<int> out;
    for (const QJsonObject &line : standIn.recorded()) {
        if (line.contains(key)) {
            out.push_back(line.value(key).toInt());
        }
    }
    return out;
}

class ConnectedAppFixture : public AppFixture {
protected:
    void SetUp() override {
        SettingModel::resetForTesting();
        standIn.setScript(script());
        ASSERT_TRUE(standIn.install());
        ASSERT_TRUE(standIn.start());
        // Running before the program looks, or the program would start a second one.
        ASSERT_TRUE(QTest::qWaitFor(
            [] {
                platform::ServiceStatus status;
                return platform::serviceControlManager().queryStatus("QuillonLiteService", &status) == 0 &&
                       status.state == platform::ServiceState::Running;
            },
            20000));
        AppFixture::SetUp();
        beforeInit();
        app->init();
        // After init, which installs the program's own log; nothing has reached
        // the GUI thread yet.
        quillon::test::LogCapture startUp;
        proxy = app->getCoreApp()->getIpcSvrProxy();
        ASSERT_TRUE(QTest::qWaitFor([&] { return proxy->isConnected(); }, 30000));
        // The connection's commands (25, 13, 5) have gone out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recordedInts(standIn, "cmd").size() >= 3; }, 30000));
        // And their answers are in: the guest login's codes come after the
        // controlled state on the same pipe.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return app->getMainWindow()->getDeviceIdLabel()->text() != QString("--- --- ---"); }, 30000));
        // Two reactions land later, at no promised time, and a test must not
        // meet them halfway: the window the guest login shows (queued from a
        // pool thread after the launcher handshake), and the signalling state
        // the service reports in answer to the session report.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->getMainWindow()->isVisible(); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return startUp.count("[SignalState] Signal server connected, retry timer stopped") > 0; }, 30000))
            << startUp.text();
    }
    virtual QJsonObject script() const { return {}; }
    // Settings of the application object that init reads.
    virtual void beforeInit() {}

    // Waits until the stand-in has recorded `count` commands of this number.
    bool waitForCommand(int cmd, size_t count = 1, int timeoutMs = 20000) {
        return QTest::qWaitFor(
            [&] {
                const std::vector<int> cmds = recordedInts(standIn, "cmd");
                return static_cast<size_t>(std::count(cmds.begin(), cmds.end(), cmd)) >= count;
            },
            timeoutMs);
    }
    size_t commandCount(int cmd) const {
        const std::vector<int> cmds = recordedInts(standIn, "cmd");
        return static_cast<size_t>(std::count(cmds.begin(), cmds.end(), cmd));
    }

    quillon::test::StandInProcess standIn;
    IpcSvrProxy *proxy = nullptr;
};
