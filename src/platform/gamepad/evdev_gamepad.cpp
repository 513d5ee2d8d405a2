#include "platform/gamepad/evdev_gamepad.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <libevdev/libevdev.h>

namespace platform {
namespace {

// DualSense controllers are read through their HID reports instead.
constexpr int kDualSenseVendor = 0x054C;
constexpr int kDualSenseProduct = 0x0CE6;

int16_t clamp16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

} // namespace

// ---- decoder ----

void EvdevGamepadDecoder::setAxisRange(uint16_t code, int32_t minimum, int32_t maximum) {
    if (code >= ranges_.size() || maximum <= minimum) {
        return;
    }
    ranges_[code] = Range{minimum, maximum, true};
}

int16_t EvdevGamepadDecoder::scaleStick(int32_t value, int32_t minimum, int32_t maximum, bool invert) {
    if (maximum <= minimum) {
        return 0;
    }
    const int64_t v = std::clamp<int64_t>(value, minimum, maximum);
    const int64_t span = int64_t(maximum) - minimum;
    const int64_t offset = invert ? int64_t(maximum) - v : v - minimum;
    return clamp16(offset * 65535 / span - 32768);
}

uint8_t EvdevGamepadDecoder::scaleTrigger(int32_t value, int32_t minimum, int32_t maximum) {
    if (maximum <= minimum) {
        return 0;
    }
    const int64_t v = std::clamp<int64_t>(value, minimum, maximum);
    return static_cast<uint8_t>((v - minimum) * 255 / (int64_t(maximum) - minimum));
}

void EvdevGamepadDecoder::setButton(uint16_t bit, bool down) {
    if (down) {
        pending_.wButtons |= bit;
    } else {
        pending_.wButtons &= static_cast<uint16_t>(~bit);
    }
}

void EvdevGamepadDecoder::applyHat() {
    uint16_t dpad = dpadButtons_;
    if (hatX_ < 0) {
        dpad |= kXInputDpadLeft;
    } else if (hatX_ > 0) {
        dpad |= kXInputDpadRight;
    }
    if (hatY_ < 0) {
        dpad |= kXInputDpadUp;
    } else if (hatY_ > 0) {
        dpad |= kXInputDpadDown;
    }
    constexpr uint16_t kDpad = kXInputDpadUp | kXInputDpadDown | kXInputDpadLeft | kXInputDpadRight;
    pending_.wButtons = static_cast<uint16_t>((pending_.wButtons & ~kDpad) | dpad);
}

bool EvdevGamepadDecoder::feed(const input_event &event) {
    if (event.type == EV_KEY) {
        const bool down = event.value != 0;
        switch (event.code) {
        case BTN_SOUTH:
            setButton(kXInputA, down);
            break;
        case BTN_EAST:
            setButton(kXInputB, down);
            break;
        case BTN_NORTH:
            setButton(kXInputY, down);
            break;
        case BTN_WEST:
            setButton(kXInputX, down);
            break;
        case BTN_TL:
            setButton(kXInputLeftShoulder, down);
            break;
        case BTN_TR:
            setButton(kXInputRightShoulder, down);
            break;
        case BTN_SELECT:
            setButton(kXInputBack, down);
            break;
        case BTN_START:
            setButton(kXInputStart, down);
            break;
        case BTN_THUMBL:
            setButton(kXInputLeftThumb, down);
            break;
        case BTN_THUMBR:
            setButton(kXInputRightThumb, down);
            break;
        case BTN_TL2:
            digitalLeftTrigger_ = down;
            break;
        case BTN_TR2:
            digitalRightTrigger_ = down;
            break;
        case BTN_DPAD_UP:
        case BTN_DPAD_DOWN:
        case BTN_DPAD_LEFT:
        case BTN_DPAD_RIGHT: {
            const uint16_t bit = event.code == BTN_DPAD_UP     ? kXInputDpadUp
                                 : event.code == BTN_DPAD_DOWN ? kXInputDpadDown
                                 : event.code == BTN_DPAD_LEFT ? kXInputDpadLeft
                                                               : kXInputDpadRight;
            dpadButtons_ =
                down ? static_cast<uint16_t>(dpadButtons_ | bit) : static_cast<uint16_t>(dpadButtons_ & ~bit);
            break;
        }
        default:
            break;
        }
        return false;
    }
    if (event.type == EV_ABS) {
        if (event.code >= ranges_.size()) {
            return false;
        }
        const Range &r = ranges_[event.code];
        const int32_t lo = r.known ? r.minimum : -32768;
        const int32_t hi = r.known ? r.maximum : 32767;
        switch (event.code) {
        case ABS_X:
            pending_.sThumbLX = scaleStick(event.value, lo, hi, false);
            break;
        case ABS_Y:
            pending_.sThumbLY = scaleStick(event.value, lo, hi, true);
            break;
        case ABS_RX:
            pending_.sThumbRX = scaleStick(event.value, lo, hi, false);
            break;
        case ABS_RY:
            pending_.sThumbRY = scaleStick(event.value, lo, hi, true);
            break;
        case ABS_Z:
            pending_.bLeftTrigger = scaleTrigger(event.value, r.known ? r.minimum : 0, r.known ? r.maximum : 255);
            break;
        case ABS_RZ:
            pending_.bRightTrigger = scaleTrigger(event.value, r.known ? r.minimum : 0, r.known ? r.maximum : 255);
            break;
        case ABS_HAT0X:
            hatX_ = event.value;
            break;
        case ABS_HAT0Y:
            hatY_ = event.value;
            break;
        default:
            break;
        }
        return false;
    }
    if (event.type == EV_SYN && event.code == SYN_REPORT) {
        applyHat();
        XInputGamepad next = pending_;
        // A controller with only digital triggers reports them as buttons.
        if (!ranges_[ABS_Z].known) {
            next.bLeftTrigger = digitalLeftTrigger_ ? 255 : next.bLeftTrigger;
        }
        if (!ranges_[ABS_RZ].known) {
            next.bRightTrigger = digitalRightTrigger_ ? 255 : next.bRightTrigger;
        }
        if (next != state_.Gamepad) {
            state_.Gamepad = next;
            ++state_.dwPacketNumber;
            return true;
        }
    }
    return false;
}

// ---- host source ----

struct EvdevXInputSource::Pad {
    std::string path;
    int fd = -1;
    libevdev *dev = nullptr;
    EvdevGamepadDecoder decoder;
    int effectId = -1;
    bool rumble = false;

    ~Pad() {
        if (dev) {
            libevdev_free(dev);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

EvdevXInputSource::EvdevXInputSource(std::filesystem::path inputDir, std::chrono::milliseconds rescanInterval)
    : inputDir_(std::move(inputDir)), rescanInterval_(rescanInterval) {}

EvdevXInputSource::~EvdevXInputSource() = default;

bool EvdevXInputSource::isOpenLocked(const std::string &path) const {
    return std::any_of(pads_.begin(), pads_.end(), [&](const auto &pad) { return pad && pad->path == path; });
}

void EvdevXInputSource::closeLocked(size_t index) {
    pads_[index].reset();
}

void EvdevXInputSource::rescanLocked() {
    const auto now = std::chrono::steady_clock::now();
    if (scanned_ && now - lastScan_ < rescanInterval_) {
        return;
    }
    scanned_ = true;
    lastScan_ = now;
    auto freeSlot = std::find(pads_.begin(), pads_.end(), nullptr);
    if (freeSlot == pads_.end()) {
        return;
    }
    std::error_code ec;
    std::vector<std::string> nodes;
    for (const auto &entry : std::filesystem::directory_iterator(inputDir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("event", 0) == 0) {
            nodes.push_back(entry.path().string());
        }
    }
    // Stable discovery order: event2 before event10.
    std::sort(nodes.begin(), nodes.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string &node : nodes) {
        freeSlot = std::find(pads_.begin(), pads_.end(), nullptr);
        if (freeSlot == pads_.end()) {
            return;
        }
        if (isOpenLocked(node)) {
            continue;
        }
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0) {
            continue;
        }
        auto pad = std::make_unique<Pad>();
        pad->path = node;
        pad->fd = fd;
        if (libevdev_new_from_fd(fd, &pad->dev) < 0) {
            pad->dev = nullptr;
            continue;
        }
        if (!libevdev_has_event_code(pad->dev, EV_KEY, BTN_GAMEPAD) ||
            (libevdev_get_id_vendor(pad->dev) == kDualSenseVendor &&
             libevdev_get_id_product(pad->dev) == kDualSenseProduct)) {
            continue;
        }
        for (uint16_t code : {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ}) {
            if (const input_absinfo *info = libevdev_get_abs_info(pad->dev, code)) {
                pad->decoder.setAxisRange(code, info->minimum, info->maximum);
            }
        }
        pad->rumble = libevdev_has_event_code(pad->dev, EV_FF, FF_RUMBLE);
        *freeSlot = std::move(pad);
    }
}

void EvdevXInputSource::drainLocked() {
    for (size_t i = 0; i < pads_.size(); ++i) {
        Pad *pad = pads_[i].get();
        if (!pad) {
            continue;
        }
        unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            input_event ev{};
            const int rc = libevdev_next_event(pad->dev, flag, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
                pad->decoder.feed(ev);
            } else if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // The kernel dropped events: libevdev replays the difference.
                flag = LIBEVDEV_READ_FLAG_SYNC;
                pad->decoder.feed(ev);
            } else if (rc == -EAGAIN) {
                if (flag == LIBEVDEV_READ_FLAG_SYNC) {
                    flag = LIBEVDEV_READ_FLAG_NORMAL;
                    continue;
                }
                break;
            } else {
                // ENODEV and other failures: the controller has gone.
                closeLocked(i);
                break;
            }
        }
    }
}

uint32_t EvdevXInputSource::getState(uint32_t userIndex, XInputState &state) {
    if (userIndex >= kXUserMaxCount) {
        return kXInputBadArguments;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    drainLocked();
    rescanLocked();
    const Pad *pad = pads_[userIndex].get();
    if (!pad) {
        return kXInputNotConnected;
    }
    state = pad->decoder.state();
    return kXInputSuccess;
}

uint32_t EvdevXInputSource::setState(uint32_t userIndex, const XInputVibration &vibration) {
    if (userIndex >= kXUserMaxCount) {
        return kXInputBadArguments;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Pad *pad = pads_[userIndex].get();
    if (!pad) {
        return kXInputNotConnected;
    }
    if (!pad->rumble) {
        // XInput accepts rumble for controllers without motors.
        return kXInputSuccess;
    }
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    effect.id = static_cast<int16_t>(pad->effectId);
    effect.u.rumble.strong_magnitude = vibration.wLeftMotorSpeed;
    effect.u.rumble.weak_magnitude = vibration.wRightMotorSpeed;
    effect.replay.length = 0xFFFF;
    if (::ioctl(pad->fd, EVIOCSFF, &effect) < 0) {
        return kXInputNotConnected;
    }
    pad->effectId = effect.id;
    input_event play{};
    play.type = EV_FF;
    play.code = static_cast<uint16_t>(pad->effectId);
    play.value = (vibration.wLeftMotorSpeed || vibration.wRightMotorSpeed) ? 1 : 0;
    if (::write(pad->fd, &play, sizeof(play)) != static_cast<ssize_t>(sizeof(play))) {
        return kXInputNotConnected;
    }
    return kXInputSuccess;
}

} // namespace platform
