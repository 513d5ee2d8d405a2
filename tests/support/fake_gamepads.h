/*
 * Answers XInput and HID calls from state that a test scripts, and keeps what the program sent for
 * the test to read back. FakeXInput holds its slots itself. FakeHid holds a list of FakeHidDevice
 * objects, shared between the test, the list and the handles that open() gives out, so a device
 * outlives its removal from the list while someone still uses it. The test changes a device
 * directly, and the program reaches the same device through a Handle.
 */
#pragma once

// Scripted game controllers for tests. While a FakeXInput lives, the XInput
// calls answer from its four user slots; while a FakeHid lives, HID listing and
// opening answer from its devices. Both record what the program sent them.
//
//   quillon::test::FakeXInput xinput;
//   xinput.connect(0);
//   xinput.press(0, [](auto &pad) { pad.wButtons = platform::kXInputA; });
//
//   quillon::test::FakeHid hid;
//   auto pad = hid.addDualSense("/dev/hidraw3", platform::HidBus::Usb);
//   pad->setInputReport(report);   // served to every read from now on
//   pad->stopReporting();          // reads wait out their limit
//   hid.vanish(pad);               // reads fail, listing no longer shows it
//
// Everything is guarded by one lock per object: polling threads and the test
// thread use them at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gamepad/hid.h"
#include "platform/gamepad/xinput.h"

namespace quillon::test {

class FakeXInput : public platform::XInputSource {
public:
    FakeXInput() { platform::setXInputSource(this); }
    ~FakeXInput() override { platform::setXInputSource(nullptr); }
    FakeXInput(const FakeXInput &) = delete;
    FakeXInput &operator=(const FakeXInput &) = delete;

    // Starts from a neutral pad, whatever was pressed before. The slot must be 0 to 3: the range
    // is checked in getState() and setState(), not here.
    void connect(uint32_t user, uint32_t packet = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        users_[user].connected = true;
        users_[user].state = platform::XInputState{};
        users_[user].state.dwPacketNumber = packet;
    }
    void disconnect(uint32_t user) {
        std::lock_guard<std::mutex> lock(mutex_);
        users_[user].connected = false;
    }
    // Changes the controller's state; the packet number moves as XInput's does.
    template <typename Change> void press(uint32_t user, Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs with the lock held, so change must only touch the pad it is given; calling back
        // into this object would deadlock.
        change(users_[user].state.Gamepad);
        // Moves even if change left the pad as it was.
        ++users_[user].state.dwPacketNumber;
    }

    struct Rumble {
        uint32_t user;
        uint16_t left;
        uint16_t right;
    };
    std::vector<Rumble> rumbles() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rumbles_;
    }

    uint32_t getState(uint32_t user, platform::XInputState &state) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The range test comes first, so a slot number of 4 or more never indexes the array.
        if (user >= 4 || !users_[user].connected) {
            return platform::kXInputNotConnected;
        }
        state = users_[user].state;
        return platform::kXInputSuccess;
    }
    uint32_t setState(uint32_t user, const platform::XInputVibration &v) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user >= 4 || !users_[user].connected) {
            return platform::kXInputNotConnected;
        }
        // Only a call that succeeds is recorded, and one with both speeds at zero is recorded like
        // the rest.
        rumbles_.push_back({user, v.wLeftMotorSpeed, v.wRightMotorSpeed});
        return platform::kXInputSuccess;
    }

private:
    struct User {
        bool connected = false;
        platform::XInputState state;
    };
    mutable std::mutex mutex_;
    User users_[4];
    std::vector<Rumble> rumbles_;
};

// One scripted DualSense (or any HID device) of a FakeHid.
class FakeHidDevice {
public:
    FakeHidDevice(std::string path, platform::HidBus bus, uint16_t vendor, uint16_t product)
        : info_{std::move(path), vendor, product, bus} {}

    // Needs no lock: info_ is set in the constructor and not changed afterwards.
    const platform::HidDeviceInfo &info() const { return info_; }

    // The report served to every waiting read from now on.
    void setInputReport(std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(report);
        // Also ends an earlier stopReporting(). An empty report counts as none, so reads go on
        // waiting.
        reporting_ = true;
        cv_.notify_all();
    }
    // Reports already queued: a reader that flushes drops them.
    void queueReport(std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes nobody: a read that is already waiting does not look at the queue, and the report
        // goes to the next read.
        queued_.push_back(std::move(report));
    }
    void stopReporting() {
        std::lock_guard<std::mutex> lock(mutex_);
        reporting_ = false;
    }
    void failOpen(bool fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        failOpen_ = fail;
    }
    void failFeature(bool fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        failFeature_ = fail;
    }
    bool gone() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return gone_;
    }
    std::vector<std::vector<uint8_t>> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    int opens() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    int openHandles() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return openHandles_;
    }
    std::vector<uint8_t> featureRequests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return features_;
    }

    // FakeHid's side.
    void vanish() {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        // Lets waiting reads fail at once instead of sleeping out their limit.
        cv_.notify_all();
    }
    bool tryOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_ || failOpen_) {
            return false;
        }
        // Only successful opens count. opens_ keeps growing, while openHandles_ goes down again in
        // closed(), so a test can tell reopening from a leaked handle.
        ++opens_;
        ++openHandles_;
        return true;
    }
    void closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        --openHandles_;
    }
    // Returns the number of bytes, 0 when no report came in time, or -1 once the device is gone.
    // Queued reports are served first, each once; the current report is served again and again.
    int read(uint8_t *data, size_t size, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (gone_) {
            return -1;
        }
        if (!queued_.empty()) {
            return take(queued_.front(), data, size, true);
        }
        // Must come before the current report is looked at: a caller that flushes by reading with
        // no wait until it gets 0 would otherwise never finish. With two reports queued it gets
        // both, then 0.
        if (timeoutMs == 0) {
            return 0;
        }
        if (reporting_ && !current_.empty()) {
            return take(current_, data, size, false);
        }
        // The lock is released during the wait, so the test thread can set a report or call
        // vanish(). The condition is checked again on waking, which covers spurious wake-ups.
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return gone_ || (reporting_ && !current_.empty()); });
        if (gone_) {
            return -1;
        }
        if (reporting_ && !current_.empty()) {
            return take(current_, data, size, false);
        }
        return 0;
    }
    int write(const uint8_t *data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_) {
            return -1;
        }
        writes_.emplace_back(data, data + size);
        return static_cast<int>(size);
    }
    int getFeatureReport(uint8_t *data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A size of zero is refused because the first byte is read below.
        if (gone_ || failFeature_ || size == 0) {
            return -1;
        }
        // On entry the first byte holds the id of the wanted report. It is recorded and left in
        // place, and the rest of the buffer is zeroed.
        features_.push_back(data[0]);
        std::fill(data + 1, data + size, uint8_t(0));
        return static_cast<int>(size);
    }

private:
    // Called with the lock held. A report longer than the buffer is cut and its rest is lost: 78
    // bytes read into 64 give 64. With pop, report refers to the front of the queue, so the copy
    // must be done before the erase.
    int take(const std::vector<uint8_t> &report, uint8_t *data, size_t size, bool pop) {
        const size_t n = std::min(size, report.size());
        std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n), data);
        if (pop) {
            queued_.erase(queued_.begin());
        }
        return static_cast<int>(n);
    }

    platform::HidDeviceInfo info_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> current_;
    std::vector<std::vector<uint8_t>> queued_;
    std::vector<std::vector<uint8_t>> writes_;
    std::vector<uint8_t> features_;
    // On from the start, but with no current report yet, reads wait until setInputReport() gives
    // one.
    bool reporting_ = true;
    bool failOpen_ = false;
    bool failFeature_ = false;
    // Not reset once set: a device that comes back needs a new add().
    bool gone_ = false;
    int opens_ = 0;
    int openHandles_ = 0;
};

class FakeHid : public platform::HidSource {
public:
    FakeHid() { platform::setHidSource(this); }
    ~FakeHid() override { platform::setHidSource(nullptr); }
    FakeHid(const FakeHid &) = delete;
    FakeHid &operator=(const FakeHid &) = delete;

    std::shared_ptr<FakeHidDevice> addDualSense(const std::string &path, platform::HidBus bus) {
        // enumerate() lists the device only when asked for this same vendor and product pair.
        return add(path, bus, 0x054C, 0x0CE6);
    }
    std::shared_ptr<FakeHidDevice> add(const std::string &path, platform::HidBus bus, uint16_t vendor,
                                       uint16_t product) {
        auto device = std::make_shared<FakeHidDevice>(path, bus, vendor, product);
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(device);
        return device;
    }
    // The device fails every call and leaves the listing.
    void vanish(const std::shared_ptr<FakeHidDevice> &device) {
        // Marked gone before it leaves the list, so an open() that still finds it in between is
        // refused by tryOpen(). The two locks are not held together.
        device->vanish();
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    }
    int enumerations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return enumerations_;
    }

    std::vector<platform::HidDeviceInfo> enumerate(uint16_t vendor, uint16_t product) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++enumerations_;
        std::vector<platform::HidDeviceInfo> found;
        for (const auto &d : devices_) {
            // A device told to fail its opens is still listed; only vanish() takes it out.
            if (d->info().vendorId == vendor && d->info().productId == product) {
                found.push_back(d->info());
            }
        }
        return found;
    }
    std::unique_ptr<platform::HidDevice> open(const std::string &path) override {
        std::shared_ptr<FakeHidDevice> device;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto &d : devices_) {
                if (d->info().path == path) {
                    // The search goes on after a match, so of two devices with the same path the
                    // one added last is opened.
                    device = d;
                }
            }
        }
        // Done after the list's lock is released; the shared pointer keeps the device alive if it
        // vanishes meanwhile.
        if (!device || !device->tryOpen()) {
            return nullptr;
        }
        return std::make_unique<Handle>(device);
    }

private:
    class Handle : public platform::HidDevice {
    public:
        explicit Handle(std::shared_ptr<FakeHidDevice> device) : device_(std::move(device)) {}
        // Balances the count that tryOpen() raised, so a Handle must be made only after a
        // successful tryOpen().
        ~Handle() override { device_->closed(); }
        int read(uint8_t *data, size_t size, int timeoutMs) override { return device_->read(data, size, timeoutMs); }
        int write(const uint8_t *data, size_t size) override { return device_->write(data, size); }
        int getFeatureReport(uint8_t *data, size_t size) override { return device_->getFeatureReport(data, size); }

    private:
        std::shared_ptr<FakeHidDevice> device_;
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeHidDevice>> devices_;
    int enumerations_ = 0;
};

} // namespace quillon::test
