/*
 * Two polling loops turn attached controllers into slot numbers and JSON texts, and a receive path
 * turns rumble texts back into device output. Each loop keeps its own table from controller to
 * slot: the first good read takes a slot and sends a connect text, changed readings send updates,
 * and a failed read frees the slot and sends a disconnect. DualSense devices also need a probe,
 * run between polling rounds, that matches the listed paths to four fixed positions and opens or
 * closes them. Where both locks are held, the device lock is taken first and the slot lock inside
 * it.
 */
#include "modules/coreapp/control/presenter/submodule/gamepad_manager.h"

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "modules/coreapp/control/util/json_number.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "platform/gamepad/xinput.h"
#include "platform/json_depth.h"

namespace {

// Throttles of the periodic log lines; the polling threads and the GUI thread
// count together.
std::atomic<int> g_probeCounter{0};
std::atomic<int> g_updateCounter{0};
std::atomic<int> g_feedbackCounter{0};

// A rumble text is a handful of small numbers.
constexpr size_t kMaxVibrationText = 4096;
// Converted stick values nearer the centre than this are sent as 0.
constexpr int kStickDeadZone = 7849;

// Wraps the body of a polling thread. An exception that left a std::thread's function would end
// the whole process through std::terminate; here it is logged and ends just that thread's loop.
template <typename Body> void guarded(const char *where, Body body) {
    try {
        body();
    } catch (const std::exception &e) {
        LOG_ERROR(LogModule::Global) << where << " failed: " << e.what();
    } catch (...) {
        LOG_ERROR(LogModule::Global) << where << " failed";
    }
}

// A member of the rumble text that must be an integer within 0-255.
bool readByte(const nlohmann::json &object, const char *key, int &out) {
    auto it = object.find(key);
    uint8_t byte = 0;
    // A number written as 1.0 is refused because it is not stored as an integer. The uint8_t
    // target sets the range for the fit check, and out keeps its old value on failure.
    if (it == object.end() || !it->is_number_integer() || !control_util::fitsJsonNumber(*it, byte)) {
        return false;
    }
    out = byte;
    return true;
}

} // namespace

GamepadManager::GamepadManager(Sender owner) : GamepadManager(std::move(owner), Timing{}) {}

GamepadManager::GamepadManager(Sender owner, Timing timing) : owner_(std::move(owner)), timing_(timing) {}

GamepadManager::~GamepadManager() {
    // Destroying a joinable std::thread terminates the process, and both loops use members of this
    // object, so they are joined before any member goes away.
    if (xboxThread_.joinable() || ps5Thread_.joinable()) {
        Stop();
    }
}

void GamepadManager::Start() {
    LOG_INFO(LogModule::Global) << "GamepadManager::Start()";
    // Cleared before the threads exist, since after an earlier Stop the first waitRound would
    // otherwise end them at once. Start must not be called while they run: assigning to a joinable
    // std::thread terminates the process.
    stop_.store(false);
    // std::thread raises std::system_error (resource_unavailable_try_again)
    // when it cannot start; nothing after the failing thread is started.
    xboxThread_ = std::thread([this] { guarded("GamepadManager::RunXBox()", [this] { RunXBox(); }); });
    ps5Thread_ = std::thread([this] { guarded("GamepadManager::RunPS5()", [this] { RunPS5(); }); });
}

void GamepadManager::Stop() {
    LOG_INFO(LogModule::Global) << "GamepadManager::Stop()";
    // Set before the joins, because both loops leave only when waitRound sees it. The joinable
    // checks let Stop follow a Start that launched one thread, or an earlier Stop.
    stop_.store(true);
    if (xboxThread_.joinable()) {
        xboxThread_.join();
    }
    LOG_INFO(LogModule::Global) << "GamepadManager XBox thread quit.";
    if (ps5Thread_.joinable()) {
        ForceCheckPS5();
        ps5Thread_.join();
        LOG_INFO(LogModule::Global) << "GamepadManager PS5 thread quit.";
    }
}

void GamepadManager::setSupportGamepad(bool support) {
    LOG_INFO(LogModule::Global) << "support:" << support;
    support_.store(support);
}

void GamepadManager::send(const std::string &json) {
    // While support is off, texts are dropped and not queued. Polling, slots and the connected
    // count carry on regardless, so only the peer's view depends on the flag.
    if (support_.load() && owner_) {
        owner_(json);
    }
}

void GamepadManager::reportConnect() {
    // Reads the count after Connect has raised it, so the reported number includes the controller
    // just attached; the callers keep that order.
    DataReport::reportEvent("gamepad_connect_su", {{"count_num", int32_t(connectedCount_.load())}}, false, 3);
}

std::string GamepadManager::connectJson(uint8_t index) {
    // The braces become a JSON object, not an array, because each element is a pair starting with
    // a string. The uint8_t index is written as a number: slot 2 gives "index":2.
    return nlohmann::json{{"action", "gpd_connect"}, {"index", index}}.dump();
}

std::string GamepadManager::disconnectJson(uint8_t index) {
    return nlohmann::json{{"action", "gpd_disconnect"}, {"index", index}}.dump();
}

std::string GamepadManager::updateJson(const GamepadState &s) {
    nlohmann::json j;
    j["action"] = "gpd_update";
    j["index"] = s.index;
    j["buttons"] = s.buttons;
    j["left_trigger"] = s.left_trigger;
    j["right_trigger"] = s.right_trigger;
    j["left_thumb_x"] = s.left_thumb_x;
    j["left_thumb_y"] = s.left_thumb_y;
    j["right_thumb_x"] = s.right_thumb_x;
    j["right_thumb_y"] = s.right_thumb_y;
    return j.dump();
}

void GamepadManager::Connect(uint8_t index) {
    // The value returned by the atomic step is what gets logged, since the other polling thread
    // may change the counter before a second read.
    const int32_t count = ++connectedCount_;
    LOG_INFO(LogModule::Global) << "GamepadManager::Connect(), index=" << int(index) << ", count=" << count;
    send(connectJson(index));
}

void GamepadManager::Disconnect(uint8_t index) {
    const int32_t count = --connectedCount_;
    LOG_INFO(LogModule::Global) << "GamepadManager::Disconnect(), index=" << int(index) << ", count=" << count;
    send(disconnectJson(index));
}

void GamepadManager::Update(const GamepadState &state) {
    const std::string json = updateJson(state);
    const int n = ++g_updateCounter;
    if (n % 200 == 0) {
        logPrintfInfo("[%d] GamepadManager::Update(), json=%s", n, json.c_str());
    }
    send(json);
}

// Takes the lowest free slot, so with 0 and 2 in use the next controller gets 1. Both polling
// threads call this, and finding and claiming happen under one lock so they cannot get the same
// slot. The kind must not be 0, which marks a slot as free.
uint8_t GamepadManager::acquireSlot(int32_t kind, uint8_t source) {
    std::lock_guard<std::mutex> lock(slotMutex_);
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots_[i].kind == 0) {
            slots_[i].kind = kind;
            slots_[i].source = source;
            return static_cast<uint8_t>(i);
        }
    }
    return kNoFreeSlot;
}

void GamepadManager::releaseSlot(uint8_t index) {
    // The bound also covers the markers 254 and 255, which are never real slots.
    if (index >= kSlotCount) {
        return;
    }
    std::lock_guard<std::mutex> lock(slotMutex_);
    slots_[index] = VirtualGamepadSlot{};
}

// Returns a copy, so the caller works on it without holding the slot lock. An index out of range
// reads like a free slot, with kind 0.
VirtualGamepadSlot GamepadManager::slot(uint8_t index) const {
    if (index >= kSlotCount) {
        return VirtualGamepadSlot{};
    }
    std::lock_guard<std::mutex> lock(slotMutex_);
    return slots_[index];
}

bool GamepadManager::waitRound() {
    // Sleeping comes before the check, so a stop set during the sleep ends the loop without
    // another polling pass.
    std::this_thread::sleep_for(timing_.round);
    return !stop_.load();
}

int16_t GamepadManager::dualSenseAxis(int8_t value) {
    // The factor is 1/128, so -128 maps to -32767 and 127 to 32511, both within int16_t. After
    // truncation, 30 gives 7679, inside the dead zone, and is sent as 0; 31 gives 7935 and passes.
    // Each axis is judged by itself.
    const float scaled = static_cast<float>(value) * 0.0078125f * 32767.0f;
    const int v = static_cast<int>(scaled);
    return (v > -kStickDeadZone && v < kStickDeadZone) ? 0 : static_cast<int16_t>(v);
}

GamepadState GamepadManager::fromDualSense(const DualSenseInputState &in, uint8_t slot) {
    GamepadState s;
    s.index = slot;
    s.left_trigger = in.leftTrigger;
    s.right_trigger = in.rightTrigger;
    s.left_thumb_x = dualSenseAxis(in.leftStickX);
    s.left_thumb_y = dualSenseAxis(in.leftStickY);
    s.right_thumb_x = dualSenseAxis(in.rightStickX);
    s.right_thumb_y = dualSenseAxis(in.rightStickY);
    uint64_t b = 0;
    // The face buttons map by their place on the pad: square to X, cross to A, circle to B,
    // triangle to Y. For example 0x28 is D-pad up (0x08) with cross (0x20) and becomes DpadUp | A.
    const uint8_t face = in.buttonsAndDpad;
    if (face & kDualSenseDpadUp)
        b |= platform::kXInputDpadUp;
    if (face & kDualSenseDpadDown)
        b |= platform::kXInputDpadDown;
    if (face & kDualSenseDpadLeft)
        b |= platform::kXInputDpadLeft;
    if (face & kDualSenseDpadRight)
        b |= platform::kXInputDpadRight;
    if (face & 0x10)
        b |= platform::kXInputX;
    if (face & 0x20)
        b |= platform::kXInputA;
    if (face & 0x40)
        b |= platform::kXInputB;
    if (face & 0x80)
        b |= platform::kXInputY;
    // Bits 2 and 3, the L2 and R2 presses, are not turned into button bits; the pull of those
    // triggers travels in left_trigger and right_trigger.
    const uint8_t second = in.buttonsA;
    if (second & 0x01)
        b |= platform::kXInputLeftShoulder;
    if (second & 0x02)
        b |= platform::kXInputRightShoulder;
    if (second & 0x10)
        b |= platform::kXInputBack;
    if (second & 0x20)
        b |= platform::kXInputStart;
    if (second & 0x40)
        b |= platform::kXInputLeftThumb;
    if (second & 0x80)
        b |= platform::kXInputRightThumb;
    s.buttons = b;
    return s;
}

void GamepadManager::RunXBox() {
    LOG_INFO(LogModule::Global) << "GamepadManager Xbox thread begin";
    // Maps each XInput user index to its virtual slot. Two values are markers: kNoSource for no
    // controller attached, kNoFreeSlot for one that found the table full.
    std::array<uint8_t, 4> slotOf;
    slotOf.fill(kNoSource);
    std::array<uint32_t, 4> lastPacket{};
    while (waitRound()) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (slotOf[i] == kNoFreeSlot) {
                continue;
            }
            platform::XInputState st;
            if (platform::XInputGetState(i, &st) != platform::kXInputSuccess) {
                if (slotOf[i] != kNoSource) {
                    const uint8_t s = slotOf[i];
                    // The slot is free before the count says the controller is gone.
                    releaseSlot(s);
                    Disconnect(s);
                    LOG_INFO(LogModule::Global)
                        << "Xbox gamepad release, vgamepad index=" << int(s) << ", xbox index=" << i;
                    slotOf[i] = kNoSource;
                }
                continue;
            }
            if (slotOf[i] == kNoSource) {
                const uint8_t s = acquireSlot(1, static_cast<uint8_t>(i));
                LOG_INFO(LogModule::Global) << "Xbox gamepad acquire vgamepad index=" << int(s) << ", xbox index=" << i;
                slotOf[i] = s;
                if (s == kNoFreeSlot) {
                    LOG_ERROR(LogModule::Global)
                        << "GamepadManager::RunXBox(), Not enough virtual gamepad slots, xbox index=" << i;
                    continue;
                }
                Connect(s);
                reportConnect();
            }
            // XInput changes the packet number when the controller's state changes, so an equal
            // number means there is nothing new to send. Stick values below go out as read,
            // without the dead zone applied to DualSense sticks.
            if (st.dwPacketNumber == lastPacket[i]) {
                continue;
            }
            lastPacket[i] = st.dwPacketNumber;
            GamepadState g;
            g.index = slotOf[i];
            g.buttons = st.Gamepad.wButtons;
            g.left_trigger = st.Gamepad.bLeftTrigger;
            g.right_trigger = st.Gamepad.bRightTrigger;
            g.left_thumb_x = st.Gamepad.sThumbLX;
            g.left_thumb_y = st.Gamepad.sThumbLY;
            g.right_thumb_x = st.Gamepad.sThumbRX;
            g.right_thumb_y = st.Gamepad.sThumbRY;
            Update(g);
        }
    }
}

void GamepadManager::RunPS5() {
    LOG_INFO(LogModule::Global) << "GamepadManager PS5 thread begin";
    auto lastProbe = std::chrono::steady_clock::now();
    // Probing before the first round lets controllers already attached be read at once, without
    // waiting for the probe interval.
    ProbePS5();
    std::array<uint8_t, 4> slotOf;
    slotOf.fill(kNoSource);
    std::array<GamepadState, 4> lastSent{};
    while (waitRound()) {
        for (int i = 0; i < 4; ++i) {
            if (slotOf[i] == kNoFreeSlot) {
                continue;
            }
            // Held for one position at a time, so rumble can get in between reads. Connect and
            // Update run under it, so the owner's callable must not call back on this thread into
            // anything that takes the device lock: std::mutex is not recursive.
            std::lock_guard<std::mutex> lock(deviceMutex_);
            DualSenseInputState in;
            const int32_t rc = readInputState(&contexts_[i], &in, timing_.readLimitMs);
            if (rc == kDualSenseNoReport) {
                // Silence within the read limit: nothing new this round.
                continue;
            }
            if (rc != kDualSenseOk) {
                if (slotOf[i] != kNoSource) {
                    const uint8_t s = slotOf[i];
                    // The slot is free before the count says the controller is gone.
                    releaseSlot(s);
                    Disconnect(s);
                    LOG_INFO(LogModule::Global)
                        << "PS5 gamepad release, vgamepad index=" << int(s) << ", PS5 index=" << i;
                    slotOf[i] = kNoSource;
                }
                continue;
            }
            if (slotOf[i] == kNoSource) {
                const uint8_t s = acquireSlot(2, static_cast<uint8_t>(i));
                LOG_INFO(LogModule::Global) << "PS5 gamepad acquire vgamepad index=" << int(s) << ", PS5 index=" << i;
                slotOf[i] = s;
                if (s == kNoFreeSlot) {
                    LOG_ERROR(LogModule::Global)
                        << "GamepadManager::RunPS5(), Not enough virtual gamepad slots, PS5 index=" << i;
                    continue;
                }
                Connect(s);
                reportConnect();
            }
            const GamepadState g = fromDualSense(in, slotOf[i]);
            // The comparison covers the converted state including the slot index, so stick
            // movement within the dead zone sends nothing, while the same reading under another
            // slot does.
            if (g != lastSent[i]) {
                lastSent[i] = g;
                Update(g);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Runs after the loop body has released the device lock, because ProbePS5 takes that lock
        // itself.
        if (now - lastProbe >= timing_.probeInterval) {
            ProbePS5();
            lastProbe = now;
        }
    }
    LOG_INFO(LogModule::Global) << "GamepadManager::RunPS5(), Free PS5 gamepads, count=" << dualSenseCount_;
    std::lock_guard<std::mutex> lock(deviceMutex_);
    for (auto &context : contexts_) {
        freeDeviceContext(&context);
    }
}

// Matches listed devices to positions by path, then closes what has gone and opens what is new.
// With A and B at positions 0 and 1 and a listing of B and C, B keeps position 1, position 0 is
// freed and C opens at position 2. The records are used without a lock, so two probes must not
// overlap.
void GamepadManager::ProbePS5() {
    const int counter = ++g_probeCounter;
    const bool periodic = counter % 10 == 0;
    std::array<DualSenseEnumInfo, 4> listed;
    uint32_t count = 0;
    enumerateDualSense(listed.data(), static_cast<uint32_t>(listed.size()), &count);
    dualSenseCount_ = static_cast<int32_t>(count);
    if (periodic) {
        logPrintfInfo("[%d] GamepadManager::ProbePS5(), controllersCount=%u", counter, count);
    }
    std::array<bool, 4> listedSeen{};
    std::array<bool, 4> positionSeen{};
    for (int b = 0; b < 4; ++b) {
        if (records_[b].path.empty()) {
            continue;
        }
        for (uint32_t d = 0; d < count; ++d) {
            // Marking both sides pairs each listed entry with at most one position, and keeps a
            // known device from being opened a second time in the pass below.
            if (!listedSeen[d] && listed[d].path == records_[b].path) {
                listedSeen[d] = true;
                positionSeen[b] = true;
                if (periodic) {
                    if (records_[b].connectionType == kDualSenseBluetooth) {
                        logPrintfInfo("[%d] GamepadManager::ProbePS5(), Device(index=%d) is Wireless (BT:%s)", counter,
                                      b, records_[b].path.c_str());
                    } else {
                        logPrintfInfo("[%d] GamepadManager::ProbePS5(), Device(index=%d) is Wired (USB:%s)", counter, b,
                                      records_[b].path.c_str());
                    }
                }
                break;
            }
        }
    }
    for (int b = 0; b < 4; ++b) {
        if (positionSeen[b]) {
            continue;
        }
        bool opened = false;
        // A position that still holds a device that has gone is freed first;
        // its place is refilled at the next probe.
        if (records_[b].path.empty()) {
            for (uint32_t d = 0; d < count; ++d) {
                if (listedSeen[d]) {
                    continue;
                }
                int32_t rc;
                {
                    std::lock_guard<std::mutex> lock(deviceMutex_);
                    // A device that fails to open stays unmarked, so the next empty position tries
                    // it again and so does a later probe. The lock covers just the open, since the
                    // context is shared with the read and rumble paths.
                    rc = initDeviceContext(&listed[d], &contexts_[b]);
                }
                if (rc == kDualSenseOk) {
                    logPrintfInfo("[%d] GamepadManager::ProbePS5(), initDeviceContext(index=%d)", counter, b);
                    records_[b] = listed[d];
                    listedSeen[d] = true;
                    opened = true;
                    break;
                }
                LOG_ERROR(LogModule::Global) << "initDeviceContext failed, index=" << d;
            }
        }
        if (opened) {
            continue;
        }
        if (periodic) {
            logPrintfInfo("[%d] GamepadManager::ProbePS5(), Device(index=%d) is disconnected", counter, b);
        }
        if (!records_[b].path.empty()) {
            logPrintfInfo("[%d] GamepadManager::ProbePS5(), freeDeviceContext(index=%d)", counter, b);
            std::lock_guard<std::mutex> lock(deviceMutex_);
            freeDeviceContext(&contexts_[b]);
            // Clearing the path is what marks the position as empty for the next probe.
            records_[b] = DualSenseEnumInfo{};
        }
    }
}

void GamepadManager::ForceCheckPS5() {
    LOG_INFO(LogModule::Global) << "GamepadManager::ForceCheckPS5()";
    std::array<DualSenseEnumInfo, 4> listed;
    uint32_t count = 0;
    enumerateDualSense(listed.data(), static_cast<uint32_t>(listed.size()), &count);
    for (uint32_t i = 0; i < count; ++i) {
        // A local context is used, so this touches no member and needs no lock. Closing it through
        // freeDeviceContext sends the neutral state to each device that opened.
        DualSenseContext context;
        if (initDeviceContext(&listed[i], &context) != kDualSenseOk) {
            LOG_ERROR(LogModule::Global) << "GamepadManager::ForceCheckPS5(): initDeviceContext failed, index=" << i;
            continue;
        }
        freeDeviceContext(&context);
    }
}

void GamepadManager::onEventReceiveVibrationData(const std::string &json) {
    const int n = ++g_feedbackCounter;
    if (n % 25 == 0) {
        logPrintfInfo("[%d] GamepadManager [Feedback]: %s", n, logExcerpt(json, 256).c_str());
    }
    // Size is tested first, so an oversized text is not even scanned for nesting, and neither kind
    // reaches the parser.
    if (json.size() > kMaxVibrationText || !platform::jsonNestingWithin(json)) {
        LOG_ERROR(LogModule::Global) << "GamepadManager::onEventReceiveVibrationData(), refused text of " << json.size()
                                     << " bytes";
        return;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which is not an object
    // and so falls into the refusal below.
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    int index = 0;
    int left = 0;
    int right = 0;
    if (!parsed.is_object() || !readByte(parsed, "index", index) || !readByte(parsed, "left_motor", left) ||
        !readByte(parsed, "right_motor", right)) {
        LOG_ERROR(LogModule::Global) << "GamepadManager::onEventReceiveVibrationData(), invalid vibration data: "
                                     << logExcerpt(json, 256);
        return;
    }
    // The cast loses nothing, as readByte kept the index within 0-255; 4 and above come back as a
    // free slot and end in the error at the bottom. The slot lock is released on return, before
    // the device lock is taken. Holding both here would reverse the order used in RunPS5 and could
    // deadlock.
    const VirtualGamepadSlot target = slot(static_cast<uint8_t>(index));
    if (target.kind == 1 && target.source < platform::kXUserMaxCount) {
        platform::XInputVibration vibration;
        // Stretches the byte range to XInput's 16-bit motor range: 0 stays 0 and 255 becomes
        // 65535.
        vibration.wLeftMotorSpeed = static_cast<uint16_t>(left / 255.0 * 65535.0);
        vibration.wRightMotorSpeed = static_cast<uint16_t>(right / 255.0 * 65535.0);
        platform::XInputSetState(target.source, &vibration);
        return;
    }
    if (target.kind == 2 && target.source < contexts_.size()) {
        DualSenseOutputState state;
        state.leftRumble = static_cast<uint8_t>(left);
        state.rightRumble = static_cast<uint8_t>(right);
        // This may wait for a read in progress on the PS5 thread, which holds the same lock for up
        // to the read limit.
        std::lock_guard<std::mutex> lock(deviceMutex_);
        writeOutputState(&contexts_[target.source], &state);
        return;
    }
    LOG_ERROR(LogModule::Global)
        << "GamepadManager::onEventReceiveVibrationData(), unknown slot type, virtual gamepad index=" << index;
}
