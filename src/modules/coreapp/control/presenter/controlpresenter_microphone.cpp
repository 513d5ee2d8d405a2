// Forwarding this controller's microphone to the controlled device: whether
// the feature may be used, opening and closing it on the peer, restoring the
// user's last choice per device, and the views' microphone controls. GUI thread;
// the model's count callback (endpoint thread, or the model's job once the
// microphones its start awaited have come) only posts a UI task. Nothing here
// waits for the sound server.
#include <utility>

#include <QPointer>

#include "base/log/log.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"
#include "modules/coreapp/core_application.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define PRESENTER_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

namespace {

constexpr const char *kMicrophoneSwitch = "microphone_switch";
const QString kFeatureName = QStringLiteral("device_microphone");

} // namespace

bool ControlPresenter::microphoneFeaturePublished() const {
    const int platform = session_ ? session_->getDevicePlatform() : 0;
    return PublicModule::FeatureFlagConfig::getInstance(0)->isFeaturePublished(platform, kFeatureName);
}

bool ControlPresenter::microphoneFeatureSupported() const {
    if (!session_) {
        return false;
    }
    return PublicModule::FeatureFlagConfig::getInstance(0)->isFeatureSupported(
        session_->getDevicePlatform(), QString::fromStdString(peerVersion), kFeatureName);
}

void ControlPresenter::initMicrophone(bool offerGuide) {
    // The previous model keeps the watch of the sound server until the new one
    // has started beside it: a new start shows what is known, rather than "no
    // microphone" while the watch starts over.
    const std::unique_ptr<microphone::MicrophoneModel> previous = std::move(microphone_);
    microphone_ = std::make_unique<microphone::MicrophoneModel>();
    microphoneRestorePending_ = false;
    microphoneGuidePending_ = false;
    if (!microphoneFeaturePublished()) {
        PRESENTER_LOG_INFO << "microphone feature not published, skip model start";
        return;
    }
    QPointer<ControlPresenter> self(this);
    microphone_->set_count_callback([self](int32_t) {
        // The endpoint thread or the model's job: only hand the news to the GUI thread.
        postUiTask(
            [self] {
                if (self) {
                    self->onMicrophoneCountChanged();
                }
            },
            0, false);
    });
    microphone_->start();
    microphoneRestorePending_ = true;
    microphoneGuidePending_ = offerGuide;
    if (microphone_->listing()) {
        // The sound server has not told its microphones yet: the window is told
        // what is known (none), and the rest follows when they come.
        if (offerGuide) {
            static_cast<void>(callOut([this] { syncMicrophoneState(); }));
        }
        return;
    }
    static_cast<void>(finishMicrophoneStart());
}

bool ControlPresenter::finishMicrophoneStart() {
    const bool restore = std::exchange(microphoneRestorePending_, false);
    const bool offerGuide = std::exchange(microphoneGuidePending_, false);
    if (!microphone_) {
        return true;
    }
    if (!restore) {
        // The user opened or closed the microphone meanwhile: that choice stands.
    } else if (microphoneFeatureSupported()) {
        PRESENTER_LOG_INFO << "microphone feature supported!";
        const bool wasOn = Common::LocalConfig::instance()->getLocalSetting<bool>(
            QString::fromStdString(id_), QString::fromLatin1(kMicrophoneSwitch), false);
        if (wasOn) {
            // Decided by the first list the server gave: a microphone plugged
            // since is shown, never opened unasked.
            const std::optional<int32_t> first = microphone_->first_count();
            int code = kMicrophoneNoDevice;
            if (first && *first < 1) {
                PRESENTER_LOG_ERROR << "no microphone device when the sound server first answered";
            } else if (!callOut([&] { code = sendOpenMicrophone(nullptr, false); })) {
                return false;
            }
            if (code != kMicrophoneHandedOn) {
                // Nothing reached the peer when the request could not be sent,
                // nor is a microphone known to be missing when the list could
                // not be read: the user's choice stays for the next connection.
                if (code != kMicrophoneNotSent && code != kMicrophoneModelNotWorking) {
                    Common::LocalConfig::instance()->setLocalSetting(
                        QString::fromStdString(id_), QString::fromLatin1(kMicrophoneSwitch), false, false);
                }
                if (microphone_) {
                    microphone_->set_opened(false);
                }
            }
        }
    } else {
        PRESENTER_LOG_INFO << "microphone feature not supported, skip restoring switch state";
    }

    if (offerGuide) {
        if (!callOut([this] { syncMicrophoneState(); })) {
            return false;
        }
        if (microphone_ && microphone_->count() >= 1 &&
            !Common::LocalConfig::instance()->getLocalSetting<bool>(QStringLiteral("microphone"),
                                                                    QStringLiteral("guide"), false)) {
            Common::LocalConfig::instance()->setLocalSetting(QStringLiteral("microphone"), QStringLiteral("guide"),
                                                             true, false);
            if (!views.empty() && !callView(views.front(), [](IControlView *view) { view->showMicrophoneGuide(); })) {
                return false;
            }
        }
    }
    return true;
}

void ControlPresenter::onMicrophoneCountChanged() {
    // The server's first list completes the start (the start's wait may have
    // given up before the server answered; the model awaits it still).
    if ((microphoneRestorePending_ || microphoneGuidePending_) && microphone_ && microphone_->first_count()) {
        const bool synced = microphoneGuidePending_;
        if (!finishMicrophoneStart() || synced) {
            return;
        }
    }
    syncMicrophoneState();
}

int ControlPresenter::sendOpenMicrophone(std::function<void()> callback, bool fromUser) {
    if (!microphoneFeaturePublished()) {
        PRESENTER_LOG_INFO << "microphone feature not published, ignore open request";
        return kMicrophoneNotAvailable;
    }
    if (!microphoneFeatureSupported()) {
        PRESENTER_LOG_INFO << "microphone feature not supported, show upgrade guide";
        forEachView([](IControlView *view) { view->showUpgradeGuide(-1, 1, 0); });
        return kMicrophoneNotAvailable;
    }
    if (!microphone_ || !microphone_->is_microphone_model_working()) {
        return kMicrophoneModelNotWorking;
    }
    if (microphone_->update_microphone_count() < 1) {
        if (!microphone_->count_known()) {
            PRESENTER_LOG_ERROR << "microphone list not readable";
            return kMicrophoneModelNotWorking;
        }
        PRESENTER_LOG_ERROR << "no microphone device";
        return kMicrophoneNoDevice;
    }
    if (!microphone::has_microphone_permission()) {
        PRESENTER_LOG_ERROR << "no microphone permission";
        forEachView([](IControlView *view) { view->showMicrophonePermissionTip(); });
        return kMicrophoneNoPermission;
    }
    if (fromUser) {
        // The user's own choice: a restore still waiting for the microphones is not made.
        microphoneRestorePending_ = false;
    }
    const std::optional<int64_t> requestId = session_->sendVirtualAudioPolicy(1);
    if (!requestId) {
        // No answer will come for a request that was not sent.
        PRESENTER_LOG_ERROR << "open microphone request not sent";
        return kMicrophoneNotSent;
    }
    QPointer<ControlPresenter> self(this);
    microphone_->add_pending_callback(*requestId, [self, callback, fromUser](int32_t result) {
        if (!self || !self->microphone_) {
            return;
        }
        const bool success = result != 0;
        if (success && fromUser) {
            Common::LocalConfig::instance()->setLocalSetting(QString::fromStdString(self->id_),
                                                             QString::fromLatin1(kMicrophoneSwitch), true, false);
        }
        // A refused restore leaves the microphone off, as the peer has it.
        self->microphone_->set_opened(success);
        // The caller's completion belongs to windows that are gone with the presenter.
        if (!self->callOut([&] { self->syncMicrophoneState(); })) {
            return;
        }
        if (success && callback) {
            callback();
        }
    });
    return kMicrophoneHandedOn;
}

void ControlPresenter::sendCloseMicrophone() {
    if (!microphoneFeaturePublished()) {
        PRESENTER_LOG_INFO << "microphone feature not published, ignore close request";
        return;
    }
    if (microphoneFeatureSupported()) {
        microphoneRestorePending_ = false;
        session_->sendVirtualAudioPolicy(0);
        if (microphone_) {
            microphone_->set_opened(false);
        }
        Common::LocalConfig::instance()->setLocalSetting(QString::fromStdString(id_),
                                                         QString::fromLatin1(kMicrophoneSwitch), false, false);
        syncMicrophoneState();
        return;
    }
    PRESENTER_LOG_INFO << "microphone feature not supported, show upgrade guide";
    forEachView([](IControlView *view) { view->showUpgradeGuide(-1, 1, 0); });
}

void ControlPresenter::syncMicrophoneState() {
    if (!microphoneFeaturePublished()) {
        PRESENTER_LOG_INFO << "microphone feature not published, return";
        return;
    }
    const int count = getMicrophoneState();
    const bool open = getMicrophoneSwitch();
    // Two walks: a window may close between the two notices.
    if (!forEachView([count](IControlView *view) { view->setMicrophoneState(count); })) {
        return;
    }
    forEachView([open](IControlView *view) { view->setMicrophoneOpen(open); });
}

int ControlPresenter::getMicrophoneState() {
    return microphone_ ? microphone_->update_microphone_count() : 0;
}

bool ControlPresenter::getMicrophoneSwitch() const {
    return microphone_ && microphone_->opened();
}
