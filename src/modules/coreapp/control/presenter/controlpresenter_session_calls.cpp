// The session's render, capture and resolution operations as the presenter
// drives them; each checks for the session first.
#include "base/log/log.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)

// True says only that a session was there to take the call; what the session made of the config is
// not examined. The id starts at 0, so a caller reads 0 if the session leaves it untouched, and
// without a session *requestId is not written at all.
bool ControlPresenter::sessionUpdateRenderConfig(int screenId, const VideoRenderConfig &config, int64_t *requestId) {
    if (!session_) {
        return false;
    }
    int64_t id = 0;
    session_->updateVideoRenderConfig(screenId, config, id);
    if (requestId != nullptr) {
        *requestId = id;
    }
    return true;
}

bool ControlPresenter::sessionStartScreenRender(int screenId) {
    return session_ && session_->startScreenVideoRender(screenId);
}

void ControlPresenter::sessionStopScreenRender(int screenId) {
    if (session_) {
        session_->stopScreenVideoRender(screenId);
    }
}

void ControlPresenter::sessionStartAudioRender() {
    if (session_) {
        session_->startAudioRender();
    }
}

void ControlPresenter::sessionStopAudioRender() {
    if (session_) {
        session_->stopAudioRender();
    }
}

void ControlPresenter::sessionSendStopCapture(int screenId) {
    if (session_) {
        session_->sendStopCapture(screenId);
    }
}

void ControlPresenter::sessionRemoveWindowTrack(platform::NativeWindow window) {
    if (session_) {
        session_->removeWindowTrack(window);
    }
}

void ControlPresenter::sessionSetChooseResolution(int configWidth, int configHeight, int localW, int localH) {
    if (session_) {
        session_->setChooseResolution(configWidth, configHeight, localW, localH);
    }
}

// With no session the answer is false, so a caller cannot tell a missing session from a peer that
// refuses the size.
bool ControlPresenter::sessionPeerSupportResolution(int screenId, int width, int height) {
    return session_ && session_->peerSupportResolution(screenId, width, height);
}

void ControlPresenter::sessionSetSendCacheConfig() {
    if (session_) {
        session_->setSendCacheConfig();
    }
}

void ControlPresenter::sessionSendCacheRenderConfig(bool force) {
    if (session_) {
        session_->sendCacheRenderConfig(force);
    }
}

// Null tells the caller that there is no session at this moment. Otherwise the pointer leads to a
// member of the presenter, not to the session, so it must not outlive the presenter. Both
// forwarding methods below test session_ again, so a pointer kept past the end of the session does
// nothing.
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
