#pragma once

// The presenter's session brought up against the stand-in peer: room login,
// peer link, control channel and the echo answer that confirms the protobuf
// channel, so that requests to the peer get request ids. Also a recorder in
// place of the main window's presenter and the feature table of the tests.
#include <QJsonDocument>
#include <google/protobuf/util/json_util.h>

#include "main.pb.h"
#include "modules/coreapp/main_presenter_link.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"
#include "presenter_fixture.h"

namespace quillon::test {

// What the control presenter asked of the main window's presenter.
struct RecordingMainPresenter : IMainPresenter {
    struct ConnectError {
        bool remoteAssist;
        int code;
        std::string deviceId;
        std::u16string message;
    };
    void showConnectError(bool remoteAssist, int code, const std::string &deviceId,
                          const std::u16string &message) override {
        errors.push_back({remoteAssist, code, deviceId, message});
    }
    void recordPartner(const std::string &deviceId, const std::string &partner) override {
        partners.emplace_back(deviceId, partner);
    }
    std::vector<ConnectError> errors;
    std::vector<std::pair<std::string, std::string>> partners;
};

// Platform 1 knows the microphone from 1.5.0 and manual relay from 1.3.0;
// other platforms know neither.
inline void useTestFeatureTable() {
    const QByteArray table = R"([{"platform": 1, "abilitys": [
        {"feature": "device_microphone", "original_version": "1.5.0", "final_version": ""},
        {"feature": "manual_transfer", "original_version": "1.3.0", "final_version": ""}]}])";
    ASSERT_TRUE(PublicModule::FeatureFlagConfig::getInstance(0)->parseConfigJson(table));
}

class ConnectedPresenterFixture : public PresenterFixture {
protected:
    ControlConnectionSession &sessionOf() { return *presenter->getSessionObject(); }
    int sessionStatus() { return sessionOf().sessionConfig() ? sessionOf().sessionConfig()->status : -1; }

    static QJsonObject pbLine(const char *cb, const google::protobuf::Message &message) {
        std::string text;
        EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text).ok());
        return QJsonObject{{"cb", cb}, {"pb", QJsonDocument::fromJson(QByteArray::fromStdString(text)).object()}};
    }

    // Room, peer link, control channel and the echo answer.
    void connectSession() {
        sessionOf().startControlDevice(info("s1"));
        ASSERT_TRUE(pumpFor([&] { return sessionStatus() == 2; }));
        ASSERT_TRUE(pumpFor([&] { return peer.recorded("login").size() >= 1; }));
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("room_state", 1), StandInPeerProcess::state("room_state", 2)}));
        ASSERT_TRUE(pumpFor([&] { return sessionStatus() == 5; }));
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
        ASSERT_TRUE(pumpFor([&] { return sessionStatus() == 6; }));
        ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
        ASSERT_TRUE(pumpFor([&] { return !peer.recorded("send", 10).empty(); }));
        zq_pb::Message echo;
        echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
        auto *flags = echo.mutable_simple_action()->mutable_feature_flag();
        flags->set_ff_system_metrics(3);
        flags->set_ff_simple_action(2);
        flags->set_ff_capture_setting(6);
        ASSERT_TRUE(peer.run({pbLine("control_data", echo)}));
        ASSERT_TRUE(pumpFor([&] { return sessionOf().isPbConnected(); }));
        drain();
    }

    // The virtual audio policy requests the peer received, in order.
    std::vector<zq_pb::RpcRequest> audioPolicyRequests() {
        std::vector<zq_pb::RpcRequest> out;
        for (const auto &call : standInEngine().calls()) {
            zq_pb::Message m;
            auto data = call.bytes.find("data");
            if (data != call.bytes.end() && m.ParseFromString(data->second) && m.has_rpc_request() &&
                m.rpc_request().has_virtual_audio_driver_policy_req()) {
                out.push_back(m.rpc_request());
            }
        }
        return out;
    }
    // The policies themselves.
    std::vector<int> audioPolicies() {
        std::vector<int> out;
        for (const zq_pb::RpcRequest &request : audioPolicyRequests()) {
            out.push_back(request.virtual_audio_driver_policy_req().policy());
        }
        return out;
    }
    // The request id of the last one, or -1.
    int64_t lastAudioRequestId() {
        const std::vector<zq_pb::RpcRequest> requests = audioPolicyRequests();
        return requests.empty() ? -1 : requests.back().request_header().request_id();
    }
};

} // namespace quillon::test
