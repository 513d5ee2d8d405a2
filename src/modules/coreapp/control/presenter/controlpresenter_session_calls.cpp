// The session's render, capture and resolution operations as the presenter
// drives them. Each checks for the session first; where the session does not
// offer an operation yet, its place is marked and the call does nothing.
#include "base/log/log.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)

bool ControlPresenter::sessionUpdateRenderConfig(int screenId, const VideoRenderConfig &config, int64_t *requestId) {
    if (!session_) {
        return false;
    }
    PRESENTER_LOG_INFO << "render config screen_id:" << screenId << " fps:" << config.fps
                       << " quality:" << config.quality << " width:" << config.width << " height:" << config.height;
    (void)requestId;
    // ---- session: updateVideoRenderConfig(screenId, config, requestId) ----
    return true;
}

bool ControlPresenter::sessionStartScreenRender(int screenId) {
    if (!session_) {
        return false;
    }
    (void)screenId;
    // ---- session: startScreenVideoRender(screenId) ----
    return false;
}

void ControlPresenter::sessionStopScreenRender(int screenId) {
    if (session_) {
        session_->stopScreenVideoRender(screenId);
    }
}

void ControlPresenter::sessionStartAudioRender() {
    if (!session_) {
        return;
    }
    // ---- session: startAudioRender() ----
}

void ControlPresenter::sessionStopAudioRender() {
    if (session_) {
        session_->stopAudioRender();
    }
}

void ControlPresenter::sessionSendStopCapture(int screenId) {
    if (!session_) {
        return;
    }
    PRESENTER_LOG_INFO << "stop capture screen_id:" << screenId;
    // ---- session: sendStopCapture(screenId) ----
}

void ControlPresenter::sessionRemoveWindowTrack(platform::NativeWindow window) {
    if (!session_) {
        return;
    }
    (void)window;
    // ---- session: removeWindowTrack(window) ----
}

void ControlPresenter::sessionSetChooseResolution(int configWidth, int configHeight, int localW, int localH) {
    if (!session_) {
        return;
    }
    PRESENTER_LOG_INFO << "choose resolution config:" << configWidth << "x" << configHeight << " local:" << localW
                       << "x" << localH;
    // ---- session: setChooseResolution(configWidth, configHeight, localW, localH) ----
}

bool ControlPresenter::sessionPeerSupportResolution(int screenId, int width, int height) {
    if (!session_ || !screen) {
        return false;
    }
    (void)screenId;
    (void)width;
    (void)height;
    // ---- session: peerSupportResolution(screenId, width, height) ----
    return false;
}

void ControlPresenter::sessionSetSendCacheConfig() {
    if (!session_) {
        return;
    }
    // ---- session: setSendCacheConfig() ----
}

void ControlPresenter::sessionSendCacheRenderConfig(bool force) {
    if (session_) {
        session_->sendCacheRenderConfig(force);
    }
}

IScreenVideoControl *ControlPresenter::getSession() {
    return session_ ? &sessionVideoControl_ : nullptr;
}

void ControlPresenter::SessionVideoControl::stopScreenVideoRender(int screenId) {
    owner_.sessionStopScreenRender(screenId);
}

void ControlPresenter::SessionVideoControl::sendRestartCapture(int screenId) {
    if (owner_.session_) {
        owner_.session_->sendRestartCapture(screenId);
    }
}
