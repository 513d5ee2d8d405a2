/*
 * Keeps the controller's list of remote screens and video settings, and combines them into a
 * render configuration for one screen at a time. Each screen list from the peer replaces the
 * stored one, but watched flags and virtual display names carry over for ids already known.
 * Switching a screen off starts a grace period instead of stopping its capture.
 * updateInactiveStream later reports the ids whose period has run out, and switching a screen back
 * on asks for a capture restart only if no period is running. The presenter must be set first for
 * windows, sessions and restarts to be available.
 */
#include "modules/coreapp/control/model/control_session_screen.h"

#include <algorithm>
#include <chrono>

#include <QString>

#include "base/log/log.h"
#include "modules/coreapp/common/localconfig.h"
#include "platform/displays.h"

#define SCREEN_LOG_INFO LOG_INFO(LogModule::ClientControlled)
#define SCREEN_LOG_ERROR LOG_ERROR(LogModule::ClientControlled)
#define SCREEN_WLOG_INFO WLOG_INFO(LogModule::ClientControlled)

namespace {

// The steady clock does not jump when the system time is changed, so grace periods measured with
// it stay correct. Only differences between two readings mean anything.
int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::u16string number16(int64_t value) {
    const std::string text = std::to_string(value);
    // Copying char by char is enough to widen the text, because std::to_string yields only ASCII
    // digits and a minus sign.
    return std::u16string(text.begin(), text.end());
}

// "%s %d" of a title and a number.
std::u16string titled(const std::u16string &title, int number) {
    return title + u" " + number16(number);
}

// The number that follows an old virtual display's title: leading blanks and a
// sign allowed, digits up to the first non-digit. False when no digit follows.
bool parseNumber(const std::u16string &text, int &out) {
    // For example " 12x" gives 12 and "-3" gives -3, while "x1" and an empty text give false and
    // leave out untouched.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
        // Only 1 to 3 are ever handed out; larger values just have to stay large.
        value = std::min<int64_t>(value * 10 + (text[i] - u'0'), 1000000);
    }
    if (digits == 0) {
        return false;
    }
    // The cap of 1000000 keeps both the multiplication above and this cast to int within range,
    // however many digits the name holds.
    out = static_cast<int>(negative ? -value : value);
    return true;
}

// The refresh rates a screen is offered at, built once for the process.
const std::set<unsigned> &recommendedRates() {
    // The lookup in getRecommendVideoFrameRate relies on the ascending order of std::set.
    static const std::set<unsigned> rates{30, 60, 165};
    return rates;
}

} // namespace

// The two scales are offset against each other, so a local value must go through this switch and
// not be cast: local 2 becomes 3 and local 4 becomes 5. Zero and unknown values become 2.
int toPbVideoQuality(int quality) {
    switch (quality) {
    case 1:
        return 1; // VideoQuality_Fast
    case 2:
        return 3; // VideoQuality_HD
    case 3:
        return 4; // VideoQuality_Bluray
    case 4:
        return 5; // VideoQuality_Auto
    case 5:
        return 6; // VideoQuality_Custom
    default:
        return 2; // VideoQuality_General
    }
}

ControlSessionScreen::ControlSessionScreen(std::u16string superScreenTitle, std::u16string virtualScreenTitle,
                                           std::u16string screenNameText, std::u16string screenNameFormat,
                                           std::u16string deviceName, int sessionKind, Clock clock)
    : superScreenTitle_(std::move(superScreenTitle)), virtualScreenTitle_(std::move(virtualScreenTitle)),
      screenNameText_(std::move(screenNameText)), screenNameFormat_(std::move(screenNameFormat)),
      deviceName_(std::move(deviceName)), sessionKind_(sessionKind), clock_(clock ? std::move(clock) : steadyMillis) {}

ControlSessionScreen::~ControlSessionScreen() {
    // The presenter is borrowed, so the pointer is only dropped here and never deleted.
    pControlPresenter_ = nullptr;
}

int64_t ControlSessionScreen::now() const {
    return clock_();
}

// The returned pointer refers into screens_ and becomes invalid as soon as the list is replaced or
// cleared. It must not be kept across setScreenInfos or clearScreenInfos.
const SessionScreenInfo *ControlSessionScreen::find(int id) const {
    auto it = std::find_if(screens_.begin(), screens_.end(), [id](const SessionScreenInfo &s) { return s.id == id; });
    return it == screens_.end() ? nullptr : &*it;
}

SessionScreenInfo *ControlSessionScreen::find(int id) {
    // Casting const away is fine because this overload only runs on a non-const object.
    return const_cast<SessionScreenInfo *>(static_cast<const ControlSessionScreen *>(this)->find(id));
}

bool ControlSessionScreen::getScreenInfo(int id, SessionScreenInfo &out) const {
    const SessionScreenInfo *s = find(id);
    if (s == nullptr) {
        return false;
    }
    // The caller gets a copy, which later changes to the list do not reach. On an unknown id, out
    // keeps its former content.
    out = *s;
    return true;
}

int ControlSessionScreen::getScreenIndex(int id) const {
    const SessionScreenInfo *s = find(id);
    // The records lie contiguously in the vector, so the distance from its start is the index.
    return s == nullptr ? -1 : static_cast<int>(s - screens_.data());
}

int ControlSessionScreen::getNextScreenId(int id) const {
    const int index = getScreenIndex(id);
    if (index < 0) {
        return -1;
    }
    // Wraps around at the end: with 3 screens, index 2 gives (2 + 1) % 3 = 0. A valid index also
    // proves the list is not empty, so the modulo never divides by zero.
    return screens_[(static_cast<size_t>(index) + 1) % screens_.size()].id;
}

int ControlSessionScreen::getPrevScreenId(int id) const {
    const int index = getScreenIndex(id);
    if (index < 0) {
        return -1;
    }
    // The size is added before subtracting 1 because the arithmetic is unsigned and index 0 would
    // underflow. With 3 screens, index 0 gives (0 + 3 - 1) % 3 = 2.
    return screens_[(static_cast<size_t>(index) + screens_.size() - 1) % screens_.size()].id;
}

ScreenRect ControlSessionScreen::getScreenResolution(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->current_resolution : ScreenRect();
}

ScreenRect ControlSessionScreen::getScreenInitResolution(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->init_resolution : ScreenRect();
}

std::vector<ScreenRect> ControlSessionScreen::getScreenResolutions(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->resolutions : std::vector<ScreenRect>();
}

std::pair<int, int> ControlSessionScreen::getScreenSize(int id) const {
    const ScreenRect r = getScreenResolution(id);
    return {r.width, r.height};
}

std::pair<int, int> ControlSessionScreen::getScreenPixelSize(int id) const {
    const ScreenRect r = getScreenResolution(id);
    return {r.pixel_width, r.pixel_height};
}

void ControlSessionScreen::setScreenSize(int width, int height, int id) {
    // Only the logical size changes. The pixel size and the initial resolution stay as the peer
    // reported them, and an unknown id is ignored.
    if (SessionScreenInfo *s = find(id)) {
        s->current_resolution.width = width;
        s->current_resolution.height = height;
    }
}

int ControlSessionScreen::getScreenFps(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->fps : kDefaultFps;
}

ScreenDpiInfo ControlSessionScreen::getScreenDpiInfo(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->dpi : ScreenDpiInfo();
}

std::u16string ControlSessionScreen::getScreenFriendlyName(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->dpi.device_friendly_name : std::u16string();
}

void ControlSessionScreen::setScreenFriendlyName(int id, const std::u16string &name) {
    if (SessionScreenInfo *s = find(id)) {
        s->dpi.device_friendly_name = name;
    }
}

bool ControlSessionScreen::isBuiltinScreen(int id) const {
    const SessionScreenInfo *s = find(id);
    // An unknown id counts as built in, whereas the active, super and virtual queries below answer
    // false for it.
    return s ? s->builtin : true;
}

bool ControlSessionScreen::isScreenActive(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->is_active_ : false;
}

bool ControlSessionScreen::isSuperScreen(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->super_screen_ : false;
}

bool ControlSessionScreen::isVirtualDisplay(int id) const {
    const SessionScreenInfo *s = find(id);
    return s ? s->virtual_display_ : false;
}

std::vector<int> ControlSessionScreen::getActiveScreens() const {
    std::vector<int> ids;
    for (const SessionScreenInfo &s : screens_) {
        if (s.is_active_) {
            ids.push_back(s.id);
        }
    }
    return ids;
}

platform::NativeWindow ControlSessionScreen::getScreenHwnd(int id) const {
    return pControlPresenter_ ? pControlPresenter_->getScreenHwnd(id) : nullptr;
}

int ControlSessionScreen::getCurrentVideoMode() {
    // The stored setting is read once, on the first call, with 1 as its default. Later calls
    // return the member, which is why this getter is not const.
    if (!videoModeRead_) {
        videoModeRead_ = true;
        const QString group =
            pControlPresenter_ ? QString::fromStdString(pControlPresenter_->getDeviceId()) : QString();
        videoMode_ = Common::LocalConfig::instance()->getLocalSetting<int>(group, "adaptmode", 1);
    }
    return videoMode_;
}

int ControlSessionScreen::getCurrentVideoQuality(int *autoQuality) const {
    if (autoQuality != nullptr) {
        *autoQuality = autoVideoQuality_;
    }
    return quality_;
}

void ControlSessionScreen::setCurrentVideoQuality(int quality, int autoQuality) {
    SCREEN_LOG_INFO << "setCurrentVideoQuality quality:" << quality << " autoVideoQuality:" << autoQuality;
    quality_ = quality;
    // An automatic level of -1 means "leave it as it is", so a caller can change the quality
    // alone.
    if (autoQuality != -1) {
        autoVideoQuality_ = autoQuality;
    }
}

void ControlSessionScreen::setCurrentVideoQualityBitrate(int quality, int bitrate) {
    SCREEN_LOG_INFO << "setCurrentVideoQualityBitrate quality:" << quality << " bitrate:" << bitrate;
    quality_ = quality;
    // The bit rate belongs to the custom level 5 only. For other levels the argument is dropped
    // and the earlier custom rate is kept, ready for a return to level 5.
    if (quality == 5) {
        customBitrate_ = bitrate;
    }
}

void ControlSessionScreen::setOpenTrueColor(bool open) {
    SCREEN_LOG_INFO << "open:" << open;
    openTrueColor_ = open;
}

void ControlSessionScreen::setOpenHDR(bool open) {
    SCREEN_LOG_INFO << "open:" << open;
    openHdr_ = open;
}

void ControlSessionScreen::setNegotiationParam(int codec, int maxWidth, int maxHeight) {
    SCREEN_LOG_INFO << "codec:" << codec << " max_width:" << maxWidth << " max_height:" << maxHeight;
    codec_ = codec;
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
}

// With the format "Screen %d (%s)", number 2 and name "Left" this returns "Screen 2 (Left)". The
// inserted name is not scanned again, so a percent sign inside it stays plain text.
std::u16string ControlSessionScreen::formatScreenName(const std::u16string &format, int number,
                                                      const std::u16string &name) {
    std::u16string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has no specifier after it and is copied like an ordinary
        // character.
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        const char16_t next = format[i + 1];
        if (next == u'd') {
            out += number16(number);
            ++i;
        } else if (next == u's' || next == u'S') {
            out += name;
            ++i;
        } else if (next == u'l' && i + 2 < format.size() && format[i + 2] == u's') {
            out += name;
            i += 2;
        } else if (next == u'%') {
            out += u'%';
            ++i;
        } else {
            // For an unknown specifier only the percent sign is copied here. The next round of the
            // loop then copies the character after it, so "%x" comes out unchanged.
            out += format[i];
        }
    }
    return out;
}

// Works in three steps: carry over the active flags, collect the names of virtual displays that
// stay, then swap the list in and name every screen. The first two steps look up old records
// through find, so they must finish before screens_ is replaced.
void ControlSessionScreen::setScreenInfos(const ConnectionScreenInfo &info) {
    std::vector<SessionScreenInfo> incoming = info.screens;
    for (SessionScreenInfo &screen : incoming) {
        if (const SessionScreenInfo *old = find(screen.id)) {
            SCREEN_LOG_INFO << "screen_id:" << screen.id << " is exist, is_active_:" << old->is_active_
                            << ", new super_screen_: " << screen.super_screen_
                            << ", old super_screen_: " << old->super_screen_;
            // Whether a known screen is watched is decided on this side, so the flag in the
            // incoming record is overwritten. Screens with a new id keep the flag they arrive
            // with.
            screen.is_active_ = old->is_active_;
        }
    }

    // Virtual displays that stay keep their names; the numbers they carry are taken.
    std::set<int> used;
    std::map<int, std::u16string> remembered;
    const size_t titleLength = virtualScreenTitle_.size();
    for (const SessionScreenInfo &screen : incoming) {
        const SessionScreenInfo *old = find(screen.id);
        if (old == nullptr || !old->virtual_display_ || titleLength == 0) {
            continue;
        }
        const std::u16string &oldName = old->dpi.device_friendly_name;
        const size_t p = oldName.find(virtualScreenTitle_);
        if (p == std::u16string::npos) {
            continue;
        }
        // The extra 1 skips the blank that titled puts between title and number. For the title
        // "Virtual" and the name "Virtual 2", p is 0 and numberAt is 8, which leaves "2" to parse.
        const size_t numberAt = p + titleLength + 1;
        int number = 0;
        if (numberAt < oldName.size() && parseNumber(oldName.substr(numberAt), number)) {
            used.insert(number);
        }
        // A name that holds the title but no readable number is still remembered; it just reserves
        // no number.
        remembered.emplace(old->id, oldName);
    }
    std::vector<int> freeNumbers;
    // If a remaining display holds number 2, the free numbers are 1 and 3, and new displays
    // receive them in list order.
    for (int n = 1; n <= 3; ++n) {
        if (used.count(n) == 0) {
            freeNumbers.push_back(n);
        }
    }
    size_t nextFree = 0;

    // From here on find sees the new records, and the old names survive only in remembered.
    screens_ = std::move(incoming);
    int virtualCounter = 1;
    int physicalCounter = 1;
    for (SessionScreenInfo &screen : screens_) {
        std::u16string &name = screen.dpi.device_friendly_name;
        // The order of the cases matters: a super screen gets its title even if it is also flagged
        // virtual, and the device name goes before a remembered name.
        if (screen.super_screen_) {
            name = superScreenTitle_;
        } else if (screen.virtual_display_ && screen.is_primary && sessionKind_ == 4) {
            name = deviceName_;
        } else if (screen.virtual_display_ && !remembered.empty()) {
            auto it = remembered.find(screen.id);
            if (it != remembered.end()) {
                // If the free numbers have run out, a new display keeps the name it came with.
                name = it->second;
            } else if (nextFree < freeNumbers.size()) {
                // Each new display takes its own free number, so no two share a name.
                name = titled(virtualScreenTitle_, freeNumbers[nextFree++]);
            }
        } else if (screen.virtual_display_) {
            // Reached only when no virtual display name was carried over, so counting can start at
            // 1 without clashing.
            name = titled(virtualScreenTitle_, virtualCounter++);
        } else {
            // Only physical screens advance this counter, so virtual and super screens leave no
            // gaps in the numbering.
            name = name.empty() ? titled(screenNameText_, physicalCounter)
                                : formatScreenName(screenNameFormat_, physicalCounter, name);
            ++physicalCounter;
        }
        SCREEN_WLOG_INFO << u"super_screen_:" << screen.super_screen_ << u" virtual_display_:"
                         << screen.virtual_display_ << u" device_friendly_name:" << name << u" screen_id:" << screen.id;
    }
    SCREEN_LOG_INFO << "[connect] "
                    << " size: " << info.screens.size();
}

// Updates the watched flag together with the grace timer. The restart decision needs the old flag
// and the old timer entry, so both are read before either is written.
void ControlSessionScreen::setScreenActive(int id, bool active) {
    SCREEN_LOG_INFO << "setScreenActive screenId:" << id << " active:" << active;
    SessionScreenInfo *screen = find(id);
    if (screen == nullptr) {
        return;
    }
    const bool wasActive = screen->is_active_;
    SCREEN_LOG_INFO << "current is_active:" << wasActive << ", new active:" << active << ", screen_id:" << id;
    if (active && !wasActive && pControlPresenter_ != nullptr) {
        IScreenVideoControl *session = pControlPresenter_->getSession();
        auto entry = inactiveSince_.find(id);
        // A missing or zero entry for a screen that was off means no grace period is running, so
        // the peer is asked to restart. A non-zero entry means the screen came back before
        // updateInactiveStream reported it, and no restart is sent.
        if (session != nullptr && (entry == inactiveSince_.end() || entry->second == 0)) {
            SCREEN_LOG_INFO << "sendRestartCapture screen_id:" << id;
            session->sendRestartCapture(id);
        }
    }
    if (active) {
        inactiveSince_[id] = 0;
    } else {
        // 0 marks a running or stopped capture, so a clock reading of 0 is noted as 1.
        inactiveSince_[id] = wasActive ? std::max<int64_t>(now(), 1) : 0;
    }
    screen->is_active_ = active;
}

// Fills ids with the screens whose grace period has just ended, dropping whatever the vector held
// before. Stopping those streams is left to the caller.
void ControlSessionScreen::updateInactiveStream(std::vector<int> &ids) {
    ids.clear();
    const int64_t current = now();
    for (auto &entry : inactiveSince_) {
        // The comparison is strict: a screen switched off at 10000 is not yet reported at 14000,
        // but it is at 14001.
        if (entry.second != 0 && current - entry.second > kInactiveGraceMs) {
            // Zeroing the entry makes sure the screen is reported once per period, and makes a
            // later setScreenActive ask for a restart.
            entry.second = 0;
            ids.push_back(entry.first);
            SCREEN_LOG_INFO << "screen_id:" << entry.first;
        }
    }
}

// Stops the render of every active screen and marks all of them unwatched, but keeps the list
// itself. Without a presenter or session it returns early and changes nothing, pending removals
// included.
void ControlSessionScreen::resetScreenInfos() {
    SCREEN_LOG_INFO << "resetScreenInfos";
    if (pControlPresenter_ == nullptr) {
        SCREEN_LOG_ERROR << "pControlPresenter_ is nullptr";
        return;
    }
    IScreenVideoControl *session = pControlPresenter_->getSession();
    if (session == nullptr) {
        SCREEN_LOG_ERROR << "session is nullptr";
        return;
    }
    for (SessionScreenInfo &screen : screens_) {
        SCREEN_LOG_INFO << "resetScreenInfos screen_id:" << screen.id << ", is_active:" << screen.is_active_;
        if (screen.is_active_) {
            session->stopScreenVideoRender(screen.id);
        }
        screen.is_active_ = false;
        // Cancels a running grace period, so updateInactiveStream will not report this screen
        // afterwards.
        inactiveSince_[screen.id] = 0;
    }
    if (!pendingRemove_.empty()) {
        SCREEN_LOG_INFO << "resetScreenInfos clear pending removed screens size:" << pendingRemove_.size();
        pendingRemove_.clear();
    }
}

void ControlSessionScreen::clearScreenInfos() {
    // Pending removals are kept in their own set and are not touched here;
    // clearAllPendingRemoveScreens empties it.
    screens_.clear();
    inactiveSince_.clear();
}

void ControlSessionScreen::markScreenPendingRemove(int id) {
    SCREEN_LOG_INFO << "markScreenPendingRemove screen_id:" << id;
    pendingRemove_.insert(id);
}

int ControlSessionScreen::clearScreenPendingRemove(int id) {
    SCREEN_LOG_INFO << "clearScreenPendingRemove screen_id:" << id;
    // Returns 1 if the id was marked and 0 if it was not, since a set holds an id at most once.
    return static_cast<int>(pendingRemove_.erase(id));
}

void ControlSessionScreen::clearAllPendingRemoveScreens() {
    if (pendingRemove_.empty()) {
        return;
    }
    SCREEN_LOG_INFO << "clearAllPendingRemoveScreens size:" << pendingRemove_.size();
    pendingRemove_.clear();
}

// Picks the highest offered rate that neither the local display nor the remote screen falls short
// of. The result 0 is reserved for a screen without a window; an unreadable display mode gives the
// default of 60.
int ControlSessionScreen::getRecommendVideoFrameRate(int id) const {
    const platform::NativeWindow window = getScreenHwnd(id);
    if (window == nullptr) {
        SCREEN_LOG_ERROR << "getScreenHwnd failed, hwnd is nullptr";
        return 0;
    }
    platform::DisplayDevice mode;
    if (!platform::windowDisplayMode(window, mode)) {
        return kDefaultFps;
    }
    SCREEN_LOG_INFO << "EnumDisplaySettingsEx " << mode.frequency;
    const unsigned rate = std::min(mode.frequency, static_cast<unsigned>(getScreenFps(id)));
    const std::set<unsigned> &rates = recommendedRates();
    // upper_bound finds the first offered rate above the limit, so the one before it is the
    // largest that fits. A 144 Hz display and a 120 fps screen give a limit of 120, then 165 from
    // the lookup, and 60 as the result. An exact 60 stays 60.
    auto above = rates.upper_bound(rate);
    if (above == rates.begin()) {
        // A limit below the lowest offered rate, such as 24, is raised to 30.
        return static_cast<int>(*rates.begin());
    }
    return static_cast<int>(*std::prev(above));
}

int ControlSessionScreen::getScreenFrameRate(int id) const {
    // A rate that was set wins over the recommendation. The member starts at 60, so the
    // recommendation is consulted only after setFrameRate(0).
    if (frameRate_ != 0) {
        return frameRate_;
    }
    const int recommended = getRecommendVideoFrameRate(id);
    if (recommended == 0) {
        SCREEN_LOG_INFO << "recommend_frame_rate is 0, use default frame rate";
        return frameRate_;
    }
    return recommended;
}

// Not const, because building the configuration can rewrite the stored quality and bit rate.
VideoRenderConfig ControlSessionScreen::getVideoRenderConfig(int id, bool withDpi) {
    VideoRenderConfig config;
    config.screen_id = id;
    config.fps = getScreenFrameRate(id);
    // This id is not looked up in the list: width and height become -1, and the pixel size keeps
    // its default of 0.
    if (id == -2) {
        config.width = -1;
        config.height = -1;
        config.dpi = 0;
    } else {
        const ScreenRect r = getScreenResolution(id);
        config.width = r.width;
        config.height = r.height;
        config.pixel_width = r.pixel_width;
        config.pixel_height = r.pixel_height;
        config.dpi = withDpi ? getScreenDpiInfo(id).cur_dpi : 0;
    }
    // This must run before the quality is copied below. The change is lasting: after it,
    // getCurrentVideoQuality returns 5 and an earlier custom bit rate is gone.
    if (quality_ == 1) {
        // The fast level travels as a custom bit rate of 1 Mbit/s.
        quality_ = 5;
        customBitrate_ = 1000000;
    }
    // The value stays on the local scale here; toPbVideoQuality does the mapping to the wire
    // scale.
    config.quality = quality_;
    config.auto_quality = autoVideoQuality_;
    config.cursor_capture = captureCursor_;
    config.chroma = openTrueColor_ ? 3 : 1;
    config.hdr = openHdr_;
    // A rate kept from an earlier custom choice is withheld as 0 while another level is selected.
    config.custom_bitrate = quality_ == 5 ? customBitrate_ : 0;
    config.codec = codec_;
    config.max_width = maxWidth_;
    config.max_height = maxHeight_;
    return config;
}
