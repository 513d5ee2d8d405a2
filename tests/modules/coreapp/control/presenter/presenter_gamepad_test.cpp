// Game controllers through the presenter: a controller on this computer
// reaches the stand-in peer as control data, and the peer's rumble plays on it.
#include "connected_presenter.h"
#include "support/fake_gamepads.h"

namespace {

using namespace quillon::test;

class PresenterGamepadTest : public ConnectedPresenterFixture {
protected:
    // Sent on the custom channel, with the given action.
    std::vector<QJsonObject> sentGamepad(const QString &action) {
        std::vector<QJsonObject> out;
        for (const QJsonObject &send : peer.recorded("send", 10)) {
            const QJsonObject json = send.value("json").toObject();
            if (json.value("action").toString() == action) {
                out.push_back(json);
            }
        }
        return out;
    }

    // Declared before the presenter is made in a test, gone after TearDown freed it.
    FakeXInput xinput;
    FakeHid hid;
};

TEST_F(PresenterGamepadTest, AControllerReachesThePeerAndThePeersRumblePlaysOnIt) {
    DataReport::init("lite", false);
    makePresenter();
    connectSession();
    xinput.connect(1);
    ASSERT_TRUE(pumpFor([&] { return sentGamepad("gpd_connect").size() == 1; }));
    EXPECT_EQ(sentGamepad("gpd_connect")[0].value("index").toInt(), 0);

    xinput.press(1, [](platform::XInputGamepad &g) {
        g.wButtons = platform::kXInputY;
        g.sThumbRX = 1000;
    });
    ASSERT_TRUE(pumpFor([&] { return sentGamepad("gpd_update").size() == 1; }));
    const QJsonObject update = sentGamepad("gpd_update")[0];
    EXPECT_EQ(update.value("buttons").toInt(), 0x8000);
    EXPECT_EQ(update.value("right_thumb_x").toInt(), 1000);

    ASSERT_TRUE(peer.run({StandInPeerProcess::bytes(
        "control_data", R"({"action":"gpd_vibration","index":0,"left_motor":51,"right_motor":0})")}));
    ASSERT_TRUE(pumpFor([&] { return xinput.rumbles().size() == 1; }));
    EXPECT_EQ(xinput.rumbles()[0].user, 1u);
    EXPECT_EQ(xinput.rumbles()[0].left, 13107);
    EXPECT_EQ(xinput.rumbles()[0].right, 0);

    ASSERT_TRUE(sink.drainReports());
    report_test::waitFor([&] { return !countingEvents("gamepad_connect_su").empty(); });
    const auto connects = countingEvents("gamepad_connect_su");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].value("count_num", -1), 1);

    // A peer without the feature hears nothing more; the controller still leaves its slot.
    useTestFeatureTable(); // it has no "device_gamepad"
    presenter->syncGamepadSupport();
    xinput.disconnect(1);
    ASSERT_TRUE(pumpFor([&] { return log.count("GamepadManager::Disconnect()") == 1; }));
    drain();
    EXPECT_TRUE(sentGamepad("gpd_disconnect").empty());
}

} // namespace
