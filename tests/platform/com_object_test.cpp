/*
 * Checks reference counting in ComObject and ComPtr with a small probe class whose destructor adds
 * one to a counter owned by the test. An object starts with one reference, held by its creator,
 * and the counter shows whether the last Release has run the destructor. The tests go through raw
 * counts, QueryInterface answers, smart pointer copies and moves, and counting from several
 * threads. The last test maps error codes and needs no object.
 */
#include "platform/com_object.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr platform::Iid IID_IProbe{0x6b1d4c22, 0x1f0e, 0x4a52, {0x9a, 0x11, 0x3c, 0x77, 0x20, 0x5e, 0x01, 0xd4}};
constexpr platform::Iid IID_IOther{0x6b1d4c23, 0x1f0e, 0x4a52, {0x9a, 0x11, 0x3c, 0x77, 0x20, 0x5e, 0x01, 0xd4}};

class IProbe : public platform::IUnknown {
public:
    virtual int value() = 0;
};

class Probe : public platform::ComObject<IProbe> {
public:
    explicit Probe(int *destroyed) : destroyed_(destroyed) {}
    platform::HRESULT QueryInterface(const platform::Iid &iid, void **out) override {
        return platform::queryInterfaceOf<IProbe>(this, iid, out, IID_IProbe);
    }
    int value() override { return 7; }

private:
    // Private, so outside code can neither delete a Probe nor put one on the stack; Release ends
    // its life. The counter must outlive the object.
    ~Probe() override { ++*destroyed_; }
    int *destroyed_;
};

TEST(ComObject, LastReleaseDestroysAndCountsAreReturned) {
    int destroyed = 0;
    auto *probe = new Probe(&destroyed);
    EXPECT_EQ(probe->AddRef(), 2u);
    EXPECT_EQ(probe->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObject, QueryInterfaceAnswersOwnInterfaceAndIUnknownOnly) {
    int destroyed = 0;
    auto probe = platform::ComPtr<IProbe>::adopt(new Probe(&destroyed));
    struct Case {
        platform::Iid iid;
        platform::HRESULT hr;
    } cases[] = {
        {platform::IID_IUnknown, platform::S_OK}, {IID_IProbe, platform::S_OK}, {IID_IOther, platform::E_NOINTERFACE}};
    for (const auto &c : cases) {
        // Starts non-null, so that a refused query is seen to clear it.
        void *out = reinterpret_cast<void *>(1);
        EXPECT_EQ(probe->QueryInterface(c.iid, &out), c.hr);
        if (c.hr == platform::S_OK) {
            ASSERT_EQ(out, static_cast<IProbe *>(probe.get()));
            // A successful query adds a reference. Without this Release the object would outlive
            // probe.reset() and destroyed would stay 0.
            static_cast<IProbe *>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(probe->QueryInterface(IID_IProbe, nullptr), platform::E_POINTER);
    probe.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObject, ComPtrCopiesAddAndDestructionReleases) {
    int destroyed = 0;
    {
        auto first = platform::ComPtr<IProbe>::adopt(new Probe(&destroyed));
        platform::ComPtr<IProbe> second = first;
        platform::ComPtr<IProbe> moved = std::move(second);
        EXPECT_FALSE(second);
        // The move took over second's reference, so moved now holds the last one.
        first.reset();
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(moved->value(), 7);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObject, CountsFromManyThreadsBalance) {
    int destroyed = 0;
    auto *probe = new Probe(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([probe] {
            for (int i = 0; i < 10000; ++i) {
                probe->AddRef();
                probe->Release();
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // After 4 * 10000 balanced pairs only the creator's reference is left.
    EXPECT_EQ(destroyed, 0);
    probe->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObject, Win32ErrorsMapToHresults) {
    EXPECT_EQ(platform::hresultFromWin32(0), platform::S_OK);
    EXPECT_EQ(platform::hresultFromWin32(87), platform::E_INVALIDARG);
    EXPECT_EQ(platform::hresultFromWin32(5), platform::E_ACCESSDENIED);
    EXPECT_TRUE(platform::failed(platform::E_FAIL));
    // S_FALSE is a success code despite its name.
    EXPECT_TRUE(platform::succeeded(platform::S_FALSE));
}

} // namespace
