#pragma once

// Makes the game controllers of this computer appear as virtual gamepads on
// the controlled peer. Two polling threads watch up to four XInput
// controllers and up to four DualSense controllers; each attached controller
// takes one of four virtual slots, whose number is the "index" of the JSON
// texts "gpd_connect", "gpd_disconnect" and "gpd_update" handed to the owner.
// The peer's "gpd_vibration" texts are played on the controller behind the slot.
//
//   GamepadManager pads([session](const std::string &json) { session->sendControlDataJson(json); });
//   pads.Start();
//   pads.setSupportGamepad(peerSupports);
//   ...
//   pads.onEventReceiveVibrationData(text);  // GUI thread
//   pads.Stop();
//
// Threads: the texts reach the owner's callable on the polling threads, so it
// must be safe there. The slot lock guards the slot table, the device lock the
// DualSense contexts; support, stop and the connected count are atomic.
// Device reads wait at most the read limit, so Stop returns within a round
// and that limit even when a controller stops reporting.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "modules/coreapp/control/presenter/submodule/dualsense.h"

struct VirtualGamepadSlot {
    int32_t kind = 0;     // 0 free, 1 XInput controller, 2 DualSense controller
    uint8_t source = 255; // XInput user index or DualSense position; 255 none
};

// One controller's state in XInput terms.
struct GamepadState {
    uint8_t index = 0;
    uint64_t buttons = 0;
    uint8_t left_trigger = 0;
    uint8_t right_trigger = 0;
    int16_t left_thumb_x = 0;
    int16_t left_thumb_y = 0;
    int16_t right_thumb_x = 0;
    int16_t right_thumb_y = 0;

    bool operator==(const GamepadState &o) const {
        return index == o.index && buttons == o.buttons && left_trigger == o.left_trigger &&
               right_trigger == o.right_trigger && left_thumb_x == o.left_thumb_x && left_thumb_y == o.left_thumb_y &&
               right_thumb_x == o.right_thumb_x && right_thumb_y == o.right_thumb_y;
    }
    bool operator!=(const GamepadState &o) const { return !(*this == o); }
};

class GamepadManager {
public:
    static constexpr uint8_t kNoSource = 255;
    static constexpr uint8_t kNoFreeSlot = 254;
    static constexpr int kSlotCount = 4;

    using Sender = std::function<void(const std::string &json)>;

    struct Timing {
        std::chrono::milliseconds round{10};
        std::chrono::nanoseconds probeInterval{std::chrono::seconds(2)};
        int readLimitMs = 50;
    };

    explicit GamepadManager(Sender owner);
    GamepadManager(Sender owner, Timing timing);
    // Stops the threads when Stop was not called.
    ~GamepadManager();
    GamepadManager(const GamepadManager &) = delete;
    GamepadManager &operator=(const GamepadManager &) = delete;

    void Start();
    void Stop();
    void setSupportGamepad(bool support);

    void Connect(uint8_t index);
    void Disconnect(uint8_t index);
    void Update(const GamepadState &state);
    // A "gpd_vibration" text of the peer; anything malformed is logged and ignored.
    void onEventReceiveVibrationData(const std::string &json);
    void ProbePS5();
    static void ForceCheckPS5();

    uint8_t acquireSlot(int32_t kind, uint8_t source);
    void releaseSlot(uint8_t index);
    VirtualGamepadSlot slot(uint8_t index) const;
    int32_t connectedCount() const { return connectedCount_.load(); }

    // The texts and the conversion, for tests and the benchmark.
    static std::string connectJson(uint8_t index);
    static std::string disconnectJson(uint8_t index);
    static std::string updateJson(const GamepadState &state);
    static GamepadState fromDualSense(const DualSenseInputState &in, uint8_t slot);
    static int16_t dualSenseAxis(int8_t value);

private:
    void RunXBox();
    void RunPS5();
    void send(const std::string &json);
    void reportConnect();
    // Sleeps one round; false once stop is set.
    bool waitRound();

    std::atomic<bool> support_{true};
    mutable std::mutex slotMutex_;
    std::array<VirtualGamepadSlot, kSlotCount> slots_{};
    std::mutex deviceMutex_;
    std::array<DualSenseContext, 4> contexts_{};
    int32_t dualSenseCount_ = 0;
    std::array<DualSenseEnumInfo, 4> records_{};
    std::atomic<bool> stop_{false};
    std::thread xboxThread_;
    std::thread ps5Thread_;
    Sender owner_;
    std::atomic<int32_t> connectedCount_{0};
    Timing timing_;
};
