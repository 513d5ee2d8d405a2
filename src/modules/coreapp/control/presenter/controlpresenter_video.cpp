// Video settings of the presenter: the per-device settings restored at
// session set-up, the capability negotiation applied to them, and the user's
// changes of quality, HDR and true colour.
#include "base/log/log.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"
#include "modules/coreapp/control/presenter/presenter_host.h"
#include "modules/coreapp/utils/data_report/data_report.h"

#define PRESENTER_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define PRESENTER_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)

using Negotiation::FrameQualityCapability;

namespace {

// Devices below this version have their stored true-colour choice reset in readTrueColorSetting.
constexpr const char *kTrueColorMinimumVersion = "2.4.0.2759";
constexpr int kChroma420 = 1;
constexpr int kChroma444 = 3;
// The settings hold the custom bitrate in megabits while the screen takes bits. The product is an
// int, so the normalized value has to stay at or below 2147.
constexpr int kMbit = 1000000;

// Feature-flag levels of the peer's capture setting.
constexpr int kFeatureTrueColor = 3;
constexpr int kFeatureCustomBitrate = 4;
constexpr int kFeatureHdr = 6;

} // namespace

// Settings are kept per device, with id_ as the first key. The found flag lets a caller tell a
// stored value from the default, which matters where the default could also have been stored.
int ControlPresenter::readSetting(const char *key, int defaultValue, bool *found) {
    return Common::LocalConfig::instance()->getLocalSetting<int>(QString::fromStdString(id_), QString::fromLatin1(key),
                                                                 defaultValue, found);
}

void ControlPresenter::writeSetting(const char *key, int value) {
    Common::LocalConfig::instance()->setLocalSetting(QString::fromStdString(id_), QString::fromLatin1(key), value,
                                                     false);
}

// Reading has a side effect: for remote assistance or a device below the minimum version, the
// stored choice is overwritten with 0 and stays off until the user turns it on again. An empty id
// returns first, so nothing is written under an empty key. Without a session remoteAssist is false
// and the version alone decides.
bool ControlPresenter::readTrueColorSetting() {
    if (id_.empty()) {
        return false;
    }
    const bool remoteAssist = session_ && session_->isRemoteAssist();
    if (presenter_host::isBelowVersion(id_, kTrueColorMinimumVersion, remoteAssist) || remoteAssist) {
        writeSetting("color_sampling_true_color", 0);
        return false;
    }
    return readSetting("color_sampling_true_color", 0) != 0;
}

// Turns the stored quality into the negotiation scale, on which 1 to 4 rise from fastest to best
// and can be compared with max_frame_quality. The stored scale is not in that order: 0 becomes 2
// while 1 stays 1. Stored 4, automatic, becomes 0, custom stays 5, and unknown values count as
// automatic.
int ControlPresenter::translateQuality(int quality) {
    switch (quality) {
    case 0:
        return 2;
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 4;
    case 4:
        return 0;
    case 5:
        return 5;
    default:
        return 0;
    }
}

// The screen and the settings take the stored scale, so negotiationParam passes its target through
// here before handing it to either.
int ControlPresenter::translateQualityReverse(int quality) {
    return negotiationQualityToSetting(quality);
}

// Expects a level on the negotiation scale, not the stored one, and returns a text key. Levels
// outside 1 to 4, custom included, get the automatic text.
std::u16string ControlPresenter::getQualityText(int quality) {
    switch (quality) {
    case 1:
        return u"new_menu_quality_extremely_fast";
    case 2:
        return u"new_menu_quality_generally";
    case 3:
        return u"new_menu_quality_hd";
    case 4:
        return u"new_menu_quality_bluray";
    default:
        return u"new_menu_quality_auto_default";
    }
}

bool ControlPresenter::getNegotiationData() const {
    return negotiation && negotiation->supportNegotiate();
}

// Loads the device's stored settings and passes them to initVideoRenderConfig as wishes;
// negotiationParam later cuts them down to what both ends can do.
void ControlPresenter::restoreLastConfig(int width, int height) {
    // Read before the flag is set on the next line; the other way round, openedBefore would be
    // true even on the first visit to a device.
    openedBefore = Common::LocalConfig::instance()->getLocalSetting<bool>(QString::fromStdString(id_),
                                                                          QStringLiteral("open_before"), false);
    Common::LocalConfig::instance()->setLocalSetting(QString::fromStdString(id_), QStringLiteral("open_before"), true,
                                                     false);
    localWidth = width;
    localHeight = height;

    bool widthFound = false;
    bool heightFound = false;
    const int storedWidth = readSetting("resolutions_width", 0, &widthFound);
    const int storedHeight = readSetting("resolutions_height", 0, &heightFound);
    int chosenWidth = -1;
    int chosenHeight = -1;
    // The two sizes count only as a pair. A stored width of 1920 with no stored height leaves -1
    // by -1, whereas a stored 0 by 0 is passed on as it is.
    if (widthFound && heightFound && storedWidth >= 0 && storedHeight >= 0) {
        chosenWidth = storedWidth;
        chosenHeight = storedHeight;
    }

    const int frameRate = readSetting("frame_rate", 60);
    int quality = readSetting("quality", 4);
    int customBitrate = readSetting("custom_bitrate", 30);
    // The upgrade may change both values, so it comes before the bitrate and the automatic level
    // are derived from them. They are written back only when it reports a change.
    if (Common::upgradeQualityLevel(quality, customBitrate)) {
        writeSetting("quality", quality);
        writeSetting("custom_bitrate", customBitrate);
    }
    const int bitRate = Common::normalizeCustomBitrate(customBitrate) * kMbit;
    // The remembered automatic level has a meaning only under quality 4; for the other levels 0 is
    // passed.
    const int autoQuality = quality == 4 ? readSetting("auto_quality", 0) : 0;
    const bool trueColor = readTrueColorSetting();
    const bool hdr = readSetting("hdr", 0) != 0;

    PRESENTER_LOG_INFO << "local_width:" << width << " local_height:" << height << " frameRate:" << frameRate
                       << " quality:" << quality << " auto_quality:" << autoQuality << " customBitrate:" << bitRate
                       << " width:" << chosenWidth << " height:" << chosenHeight << " true_color:" << trueColor
                       << " hdr:" << hdr;
    // The two literal true values are the sound and the session flag, so a restore switches the
    // sound on whatever it was before.
    initVideoRenderConfig(width, height, frameRate, quality, autoQuality, bitRate, true, true, chosenWidth,
                          chosenHeight, trueColor, hdr);
}

// Puts the settings on the screen, the sound and the session. Without a session it does nothing,
// and enabledSound_ keeps its old value; without a screen only the picture settings are skipped.
void ControlPresenter::initVideoRenderConfig(int localW, int localH, int frameRate, int quality, int autoQuality,
                                             int bitRate, bool soundOn, bool sessionFlag, int chosenWidth,
                                             int chosenHeight, bool trueColor, bool hdr) {
    if (!session_) {
        return;
    }
    if (screen) {
        screen->setFrameRate(frameRate);
        screen->setCurrentVideoQualityBitrate(quality, bitRate);
        screen->setCurrentVideoQuality(quality, autoQuality);
        screen->setOpenTrueColor(trueColor);
        screen->setOpenHDR(hdr);
    }
    enabledSound_ = soundOn;
    if (soundOn) {
        sessionStartAudioRender();
    } else {
        sessionStopAudioRender();
    }
    session_->setSessionFlag(sessionFlag);

    int configW = chosenWidth;
    int configH = chosenHeight;
    int passLocalW = localW;
    int passLocalH = localH;
    // For a cloud device both size pairs end up equal. With a local size of 1600 by 900, a choice
    // of 0 by 0 or -1 by -1 passes 1600 by 900 twice, and a choice of 1920 by 1080 passes that
    // twice. Other devices get the choice and the local size unchanged, -1 included.
    if (deviceType == kCloudDevice) {
        const bool followWindow = (chosenWidth == 0 && chosenHeight == 0) || (chosenWidth == -1 && chosenHeight == -1);
        if (followWindow) {
            configW = localW;
            configH = localH;
        } else {
            passLocalW = chosenWidth;
            passLocalH = chosenHeight;
        }
    }
    sessionSetChooseResolution(configW, configH, passLocalW, passLocalH);
}

// Does its work once per flag: captureParamsInitialised is set only at the very end, so a run cut
// short by callOut leaves it unset and a later call starts again from the top.
void ControlPresenter::initCaptureParam() {
    if (!session_ || captureParamsInitialised) {
        return;
    }
    PRESENTER_LOG_INFO << "[connect] id_ " << id_;
    if (screen) {
        screen->setCaptureCursor(false);
    }
    // Both steps can reach the views, and a view may end the presenter. When callOut returns
    // false, no member may be touched any more, hence the bare return. The || also keeps the
    // negotiation from starting after a failed first step.
    if (!callOut([this] { updateViewResolution(); }) || !callOut([this] { negotiationParam(); })) {
        return;
    }
    sessionSendCacheRenderConfig(false);
    sessionSetSendCacheConfig();
    if (enabledSound_) {
        sessionStartAudioRender();
    }
    captureParamsInitialised = true;
}

// Asks for the best combination the negotiation allows for the stored wishes, puts that on the
// screen, stores what had to be lowered and tells the views. Without capability data it returns
// early and the restored settings stand.
void ControlPresenter::negotiationParam() {
    if (!getNegotiationData()) {
        PRESENTER_LOG_INFO << "get_negotiation_data:" << false;
        return;
    }
    int quality = readSetting("quality", 4);
    int customBitrate = readSetting("custom_bitrate", 30);
    if (Common::upgradeQualityLevel(quality, customBitrate)) {
        writeSetting("quality", quality);
        writeSetting("custom_bitrate", customBitrate);
    }
    const int bitRate = Common::normalizeCustomBitrate(customBitrate) * kMbit;
    const bool trueColor = readTrueColorSetting();
    const bool hdr = readSetting("hdr", 0) != 0;

    const int q = translateQuality(quality);
    PRESENTER_LOG_INFO << " quality:" << quality << " customBitrate:" << bitRate << " true_color:" << trueColor
                       << " hdr:" << hdr;
    // The wishes go in together, and the answer may fall short in chroma, HDR or quality
    // independently, so each is compared with its wish below.
    const FrameQualityCapability r = negotiation->getBestParam(trueColor ? kChroma444 : kChroma420, hdr, q);
    PRESENTER_LOG_INFO << "result:" << r.result << " chroma_sampling:" << r.chroma_sampling << " hdr_codec:" << r.hdr
                       << " quality:" << r.max_frame_quality << " codec:" << r.codec_type;

    int target = q;
    bool qualityDegraded = false;
    // Automatic (0) and custom (5) are not levels to compare, so they pass unchanged. A stored 3
    // gives q 4; with a maximum of 3 the target becomes 3 and counts as degraded. With q 2 and a
    // maximum of 4 the target stays 2. A maximum of 0 moves the target to automatic without
    // counting as a degrade, so the stored quality is kept.
    if (q != 0 && q != 5 && q >= r.max_frame_quality) {
        target = r.max_frame_quality;
        qualityDegraded = target < q && target != 0 && target != 5;
    }
    PRESENTER_LOG_INFO << "origin_quality:" << q << " target_quality:" << target
                       << " degrade_quality:" << qualityDegraded;
    // A feature counts as degraded only if it was wished for; its absence is no news to a user who
    // had it off.
    const bool hdrDegraded = hdr && !r.hdr;
    const bool samplingDegraded = trueColor && r.chroma_sampling != kChroma444;
    PRESENTER_LOG_INFO << "hdr_degrade:" << hdrDegraded << " sampling_degrade:" << samplingDegraded;

    const int u = translateQualityReverse(target);
    // The screen receives what was granted, not what was wished, so that the next render config
    // built from it matches the negotiation.
    if (screen) {
        screen->setCurrentVideoQualityBitrate(u, bitRate);
        screen->setOpenTrueColor(r.chroma_sampling == kChroma444);
        screen->setOpenHDR(r.hdr);
        screen->setNegotiationParam(r.codec_type, r.max_width, r.max_height);
    }
    // Stored first: the notice may close the last window and end the presenter.
    if (qualityDegraded) {
        writeSetting("quality", u);
    }
    if (hdrDegraded) {
        writeSetting("hdr", 0);
    }
    if (samplingDegraded) {
        writeSetting("color_sampling_true_color", 0);
    }
    // The views are called even when nothing was lowered, then with three false flags. The lambda
    // copies its values and uses no member, so it does not depend on the presenter.
    forEachView(
        [=](IControlView *view) { view->onNegotiationDegrade(samplingDegraded, hdrDegraded, qualityDegraded, u); });
}

// Decides whether the stored-scale level target can be used with the present true colour and HDR
// states. True with outApply false means that the change needs no new negotiation parameters; true
// with outApply set means that out holds those to apply. It changes no setting: a refusal at most
// shows a notice.
bool ControlPresenter::canChangeVideoQuality(int screenId, int target, FrameQualityCapability &out, bool &outApply) {
    outApply = false;
    // A custom bitrate depends on the peer's feature level alone, so the negotiation is not asked
    // and the current parameters stay.
    if (target == 5) {
        if (session_ && session_->isSupprtFeatureFlag(kFeatureCustomBitrate)) {
            return true;
        }
        forEachView([screenId](IControlView *view) { view->showUpgradeGuide(screenId, 0, 0); });
        return false;
    }
    if (!screen) {
        return false;
    }
    const bool trueColor = screen->getOpenTrueColor();
    const bool hdr = screen->getOpenHDR();
    const int f = translateQuality(target);
    if (!getNegotiationData() && !trueColor && !hdr) {
        PRESENTER_LOG_INFO << "vec_capability_ is empty";
        return true;
    }
    // The first query leaves out true colour and HDR to find the ceiling for the level itself. If
    // even this falls short, neither feature is to blame and the notice names the reachable
    // quality: target 3 gives f 4, and a maximum of 3 is refused with the HD text.
    const FrameQualityCapability h = negotiation->negotiationSupport(kChroma420, false, f);
    PRESENTER_LOG_INFO << "hightest_result:" << h.result << " frame_quality:" << h.max_frame_quality;
    if (h.max_frame_quality < f) {
        const std::u16string text = getQualityText(h.max_frame_quality);
        forEachView([&text](IControlView *view) {
            view->showToastWithArg(-1, u"video_toast_negotiation_set_quality_degrade_quality", text);
        });
        return false;
    }
    const int c = trueColor ? kChroma444 : kChroma420;
    // The second query uses the features as they are now set. Both conditions are needed, since a
    // successful result can still carry a lower quality than the one asked for.
    const FrameQualityCapability r = negotiation->negotiationSupport(c, hdr, f);
    if (r.result == 0 && r.max_frame_quality >= f) {
        out = r;
        outApply = true;
        return true;
    }
    // From here the change is already refused; the further queries only find out which feature
    // stands in the way. True colour is dropped first, so if dropping either one would do, the
    // notice names the sampling.
    if (trueColor) {
        const FrameQualityCapability s = negotiation->negotiationSupport(kChroma420, hdr, f);
        if (s.result == 0 && s.max_frame_quality >= f) {
            forEachView([](IControlView *view) {
                view->showWarningToast(-1, u"video_toast_negotiation_set_quality_degrade_sampling");
            });
            return false;
        }
    }
    if (hdr) {
        const FrameQualityCapability s = negotiation->negotiationSupport(c, false, f);
        if (s.result == 0 && s.max_frame_quality >= f) {
            forEachView([](IControlView *view) {
                view->showWarningToast(-1, u"video_toast_negotiation_set_quality_degrade_hdr");
            });
            return false;
        }
    }
    // Reached with both features on only when dropping one of them was not enough, so the notice
    // names both.
    if (trueColor && hdr) {
        forEachView([](IControlView *view) {
            view->showWarningToast(-1, u"video_toast_negotiation_set_quality_degrade_hdr_sampling");
        });
    } else {
        PRESENTER_LOG_ERROR << "change quality failed";
    }
    return false;
}

// Checks the level, then updates the screen and sends the new config. The quality is on the stored
// scale. Nothing is written to the settings here.
bool ControlPresenter::changeVideoQuality(int screenId, int quality, int bitRate) {
    if (!screen) {
        return false;
    }
    FrameQualityCapability result;
    bool apply = false;
    bool ok = false;
    // The check may show a notice that ends the presenter. Its results go into locals, which stay
    // valid in that case, while a false return forbids touching the screen or any other member.
    if (!callOut([&] { ok = canChangeVideoQuality(screenId, quality, result, apply); })) {
        return false;
    }
    PRESENTER_LOG_INFO << "is_ok:" << ok << " change_nego_param:" << apply;
    if (!ok) {
        return false;
    }
    // On a switch to automatic, a current level of 0, 2 or 3 becomes the automatic level: coming
    // from 2, the screen gets 4 with 2. From other levels the value reported by the screen is
    // kept. This has to precede the setter below, which replaces the current level.
    if (quality == 4 && session_) {
        int autoQuality = 0;
        const int current = screen->getCurrentVideoQuality(&autoQuality);
        if (current == 0 || current == 2 || current == 3) {
            autoQuality = current;
            PRESENTER_LOG_INFO << "follow original";
        }
        PRESENTER_LOG_INFO << "original quality:" << current << " auto_quality:" << autoQuality;
        screen->setCurrentVideoQuality(4, autoQuality);
    }
    // Without a fresh negotiation result, as for a custom bitrate, the codec and size limits
    // already on the screen stay in force.
    if (apply) {
        screen->setNegotiationParam(result.codec_type, result.max_width, result.max_height);
    }
    screen->setCurrentVideoQualityBitrate(quality, bitRate);
    updateVideoRenderConfig(screenId);
    PRESENTER_LOG_INFO << "home_control_session_setting_changed: video_quality=" << quality << ", bitrate=" << bitRate
                       << ", screen_id=" << screenId;
    return true;
}

// Result codes as the callers use them: 0 when the local display lacks HDR, 2 when the remote one
// does, 1 when HDR was switched on and 99 when it was switched off.
void ControlPresenter::reportHdrSwitch(int result, bool open) {
    DataReport::reportEvent("click_video_menu_hdr", {{"state_num", int32_t(result)}, {"type_bool", open}}, false, 3);
    PRESENTER_LOG_INFO << "click_video_menu_hdr, result:" << result << ", open:" << open;
}

// Switches HDR for the session and stores the choice. The peer's feature level is tested for
// switching off as well as on, and a peer without it gets the upgrade guide instead.
void ControlPresenter::openHDR(int screenId, bool open) {
    if (!session_ || !screen) {
        PRESENTER_LOG_ERROR << "session or screen is empty";
        return;
    }
    if (!session_->isSupprtFeatureFlag(kFeatureHdr)) {
        forEachView([screenId](IControlView *view) { view->showUpgradeGuide(screenId, 0, 0); });
        return;
    }
    const int c = screen->getOpenTrueColor() ? kChroma444 : kChroma420;
    const int d = translateQuality(screen->getCurrentVideoQuality());
    if (open) {
        if (!getNegotiationData()) {
            PRESENTER_LOG_ERROR << "HDR capability is empty, cannot open HDR";
            return;
        }
        bool local = false;
        bool remote = false;
        negotiation->checkIfDisplaySupportHDR(screenId, local, remote);
        // Each outcome is reported before the views hear of it: a notice may
        // close the last window and end the presenter.
        if (!local) {
            reportHdrSwitch(0, open);
            forEachView([screenId](IControlView *view) {
                view->showWarningToast(screenId, u"video_toast_controller_not_support_hdr");
            });
            return;
        }
        if (!remote) {
            reportHdrSwitch(2, open);
            forEachView([screenId](IControlView *view) {
                view->showWarningToast(screenId, u"video_toast_controlled_not_support_hdr");
            });
            return;
        }
        FrameQualityCapability r;
        bool support = false;
        // supportOpenHdr shows its own notice on refusal, so a false support needs no further
        // message here, and no switch is reported for it.
        if (!callOut([&] { support = supportOpenHdr(c, d, r); })) {
            return;
        }
        PRESENTER_LOG_INFO << "support:" << support;
        if (!support) {
            return;
        }
        // The setting, the screen and the parameters change only after the check has passed, so a
        // refused request leaves the earlier state whole. The screen must be complete before
        // updateVideoRenderConfig, which builds the config from it.
        writeSetting("hdr", 1);
        screen->setOpenHDR(true);
        screen->setNegotiationParam(r.codec_type, r.max_width, r.max_height);
        updateVideoRenderConfig(screenId);
        PRESENTER_LOG_INFO << "home_control_session_setting_changed: hdr=" << true << ", screen_id=" << screenId;
        reportHdrSwitch(1, open);
        forEachView([screenId](IControlView *view) { view->showSuccessToast(screenId, u"video_toast_hdr_success"); });
        return;
    }
    writeSetting("hdr", 0);
    const FrameQualityCapability r = negotiation->getBestParam(c, false, d);
    PRESENTER_LOG_INFO << "result:" << r.result;
    // A failed lookup keeps the present codec and size limits; HDR goes off in either case.
    if (r.result == 0) {
        screen->setNegotiationParam(r.codec_type, r.max_width, r.max_height);
    }
    screen->setOpenHDR(false);
    updateVideoRenderConfig(screenId);
    reportHdrSwitch(99, open);
    forEachView([screenId](IControlView *view) { view->showSuccessToast(screenId, u"video_toast_hdr_closed"); });
}

// Fills out only when it returns true; otherwise a notice has been raised. The quality is on the
// negotiation scale, so a 4 against a maximum of 3 is refused with the HD text.
bool ControlPresenter::supportOpenHdr(int chroma, int quality, FrameQualityCapability &out) {
    FrameQualityCapability r = negotiation->negotiationSupport(chroma, true, quality);
    PRESENTER_LOG_INFO << " chroma_sampling:" << chroma << " quality:" << quality << "result:" << r.result
                       << " frame_quality:" << r.max_frame_quality;
    if (r.result == 0) {
        // Automatic and custom quality accept whatever maximum comes back, because neither asks
        // for a fixed level.
        if (r.max_frame_quality >= quality || quality == 0 || quality == 5) {
            out = r;
            return true;
        }
        const std::u16string text = getQualityText(r.max_frame_quality);
        forEachView([&text](IControlView *view) {
            view->showToastWithArg(-1, u"video_toast_negotiation_setting_degrade_quality", text);
        });
        return false;
    }
    // This query without true colour never allows HDR; it only shows whether true colour is the
    // obstacle. It overwrites r, so the final message below goes by this second answer.
    if (chroma == kChroma444) {
        r = negotiation->negotiationSupport(kChroma420, true, quality);
        PRESENTER_LOG_INFO << "degrade_hdr result:" << r.result;
        if (r.result == 0) {
            if (r.max_frame_quality < quality) {
                const std::u16string text = getQualityText(r.max_frame_quality);
                forEachView([&text](IControlView *view) {
                    view->showToastWithArg(-1, u"video_toast_negotiation_set_hdr_degrade_sampling_quality", text);
                });
            } else {
                forEachView([](IControlView *view) {
                    view->showWarningToast(-1, u"video_toast_negotiation_set_quality_degrade_sampling");
                });
            }
            return false;
        }
    }
    const std::u16string key =
        r.result == -1 ? u"video_toast_controller_not_support_hdr" : u"video_toast_controlled_not_support_hdr";
    forEachView([&key](IControlView *view) { view->showWarningToast(-1, key); });
    return false;
}

// Follows the same path as openHDR, but a peer without the feature level is announced through
// onPeerNotSupported, and the click is reported before the outcome is known.
void ControlPresenter::openTrueColor(int screenId, bool open) {
    if (!session_ || !screen) {
        PRESENTER_LOG_ERROR << "session or screen is empty";
        return;
    }
    if (!session_->isSupprtFeatureFlag(kFeatureTrueColor)) {
        forEachView([](IControlView *view) { view->onPeerNotSupported(); });
        return;
    }
    DataReport::reportEvent("click_chroma_sampling", {{"type_bool", open}}, false, 3);
    const bool e = screen->getOpenHDR();
    const int f = translateQuality(screen->getCurrentVideoQuality());
    PRESENTER_LOG_INFO << "current_quality:" << f << ", current hdr stat: " << e;
    if (!open) {
        writeSetting("color_sampling_true_color", 0);
        const FrameQualityCapability r = negotiation->getBestParam(kChroma420, e, f);
        if (r.result == 0) {
            screen->setNegotiationParam(r.codec_type, r.max_width, r.max_height);
        }
        screen->setOpenTrueColor(false);
        updateVideoRenderConfig(screenId);
        return;
    }
    // Unlike HDR, true colour is switched on even without capability data. The stored setting is
    // left alone here, so the next restore reads the earlier choice.
    if (!getNegotiationData()) {
        screen->setOpenTrueColor(true);
        updateVideoRenderConfig(screenId);
        return;
    }
    FrameQualityCapability r;
    bool support = false;
    // As with HDR, the check explains a refusal to the user itself and may end the presenter, so
    // members are used again only after callOut returns true.
    if (!callOut([&] { support = supportOpenChroma(e, f, r); })) {
        return;
    }
    PRESENTER_LOG_INFO << "support:" << support;
    if (!support) {
        return;
    }
    writeSetting("color_sampling_true_color", 1);
    screen->setOpenTrueColor(true);
    screen->setNegotiationParam(r.codec_type, r.max_width, r.max_height);
    updateVideoRenderConfig(screenId);
    PRESENTER_LOG_INFO << "home_control_session_setting_changed: true_color=" << true << ", screen_id=" << screenId;
}

// The counterpart of supportOpenHdr: it asks for 4:4:4 with the present HDR state, and fills out
// only on success.
bool ControlPresenter::supportOpenChroma(bool hdr, int quality, FrameQualityCapability &out) {
    const FrameQualityCapability r = negotiation->negotiationSupport(kChroma444, hdr, quality);
    PRESENTER_LOG_INFO << " hdr:" << hdr << " quality:" << quality << "result:" << r.result
                       << " frame_quality:" << r.max_frame_quality;
    if (r.result == 0) {
        if (r.max_frame_quality >= quality || quality == 0 || quality == 5) {
            out = r;
            return true;
        }
        const std::u16string text = getQualityText(r.max_frame_quality);
        forEachView([&text](IControlView *view) {
            view->showToastWithArg(-1, u"video_toast_negotiation_setting_degrade_quality", text);
        });
        return false;
    }
    // Asks again without HDR to see whether HDR is the obstacle; the answer picks the notice and
    // does not permit the switch. It is kept apart from r, so the message at the end still goes by
    // the first query.
    if (hdr) {
        const FrameQualityCapability s = negotiation->negotiationSupport(kChroma444, false, quality);
        PRESENTER_LOG_INFO << "degrade_hdr result:" << s.result;
        if (s.result == 0) {
            if (s.max_frame_quality < quality) {
                const std::u16string text = getQualityText(s.max_frame_quality);
                forEachView([&text](IControlView *view) {
                    view->showToastWithArg(-1, u"video_toast_negotiation_setting_degrade_hdr_quality", text);
                });
            } else {
                forEachView([](IControlView *view) {
                    view->showWarningToast(-1, u"video_toast_negotiation_set_quality_degrade_hdr");
                });
            }
            return false;
        }
    }
    const std::u16string key = r.result == -1 ? u"video_toast_controller_not_support_true_color"
                                              : u"video_toast_controlled_not_support_true_color";
    forEachView([&key](IControlView *view) { view->showWarningToast(-1, key); });
    return false;
}

// Builds the config from the screen's present state, so callers make their changes to the screen
// first. The request id is not wanted here, hence the null pointer.
void ControlPresenter::updateVideoRenderConfig(int screenId) {
    if (!session_ || !screen) {
        return;
    }
    const VideoRenderConfig config = screen->getVideoRenderConfig(screenId, false);
    sessionUpdateRenderConfig(screenId, config, nullptr);
}
