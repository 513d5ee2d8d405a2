#pragma once

// A second screen control under a main view that records its notices, with the
// core application's service proxy connected to the stand-in service.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include "biz_common/utils/text_utils.h"
#include "connect.pb.h"
#include "main.pb.h"
#include "modules/coreapp/control/ipc_svr_proxy/proxy_fixture.h"
#include "modules/coreapp/control/second_screen/second_screen_control.h"

namespace second_screen_test {

// What the main view was told, one "operation:arguments" line per notice.
struct ViewLog {
    std::vector<std::string> calls;
    // Run after each notice is recorded, with its line: a window that reacts,
    // closing the feature from inside the notice say.
    std::function<void(const std::string &)> react;
    // Each reacted notice's line as made from its arguments after the reaction.
    std::vector<std::string> afterReaction;
};
// A main view (recording_main_view.cpp) that writes its notices into `log`.
std::unique_ptr<QObject> makeRecordingMainView(ViewLog &log);

inline std::string base64Of(const google::protobuf::MessageLite &m) {
    return encodeBinaryToBase64(m.SerializeAsString(), false);
}

// A screen list with a physical screen and, when `withVirtual`, the virtual one (id 7, 1280 x 720).
inline zq_pb::Message screenList(bool withVirtual) {
    zq_pb::Message m;
    auto *sources = m.mutable_screens();
    auto *physical = sources->add_screens();
    physical->set_id(1);
    physical->set_screen_type(zq_pb::ScreenType_Physics);
    physical->mutable_current_resolution()->set_width(1920);
    physical->mutable_current_resolution()->set_height(1080);
    if (withVirtual) {
        auto *virt = sources->add_screens();
        virt->set_id(7);
        virt->set_screen_type(zq_pb::ScreenType_Virtual);
        virt->mutable_current_resolution()->set_width(1280);
        virt->mutable_current_resolution()->set_height(720);
    }
    return m;
}

// One capability entry of the engine's negotiation text.
inline std::string capability(int chroma, int quality, int result, int codec, int width = 2560, int height = 1440) {
    return "{\"chroma_sampling\":" + std::to_string(chroma) + ",\"max_frame_quality\":" + std::to_string(quality) +
           ",\"result\":" + std::to_string(result) + ",\"bit_depth\":8,\"video_codec\":" + std::to_string(codec) +
           ",\"max_width\":" + std::to_string(width) + ",\"max_height\":" + std::to_string(height) + "}";
}

inline std::string capabilities(const std::vector<std::string> &entries) {
    std::string out = "{\"frame_quality_capability\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        out += (i ? "," : "") + entries[i];
    }
    return out + "]}";
}

inline std::string connectOptions(int width, int height) {
    zq_pb::ConnectOptions options;
    auto *r = options.mutable_capture_params()->mutable_local_resolution();
    r->set_width(width);
    r->set_height(height);
    return base64Of(options);
}

class SecondScreenTest : public proxy_test::ProxyTest {
protected:
    void TearDown() override {
        control.reset();
        ProxyTest::TearDown();
    }

    // The control under the recording view; it must exist before the pipe
    // connects to see the pushes of the connection.
    void makeControl() { control = std::make_unique<second_screen::SecondScreenControl>(view.get()); }

    // Commands 32 and 33 the stand-in received, decoded into their messages.
    std::vector<std::pair<QJsonObject, zq_pb::Message>> requests(size_t n) {
        std::vector<std::pair<QJsonObject, zq_pb::Message>> out;
        proxy_test::waitFor([&] {
            out.clear();
            for (const QJsonObject &line : standIn.recorded()) {
                const int cmd = line.value("cmd").toInt();
                if (cmd != 32 && cmd != 33) {
                    continue;
                }
                zq_pb::Message m;
                m.ParseFromString(decodeBase64ToBinary(line.value("data").toString().toStdString()));
                out.emplace_back(line, m);
            }
            return out.size() >= n;
        });
        return out;
    }

    ViewLog viewLog;
    std::unique_ptr<QObject> view = makeRecordingMainView(viewLog);
    std::unique_ptr<second_screen::SecondScreenControl> control;
};

} // namespace second_screen_test
