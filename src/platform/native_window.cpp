/*
 * Uses a QObject's own address as its handle and keeps a set of the addresses whose objects still
 * exist. nativeWindow inserts the address and ties its removal to the object's destruction;
 * isWindowAlive looks it up under the same mutex.
 */
#include "platform/native_window.h"

#include <mutex>
#include <set>

#include <QObject>

namespace platform {
namespace {

std::mutex &nativeWindowsMutex() {
    static std::mutex m;
    return m;
}

std::set<NativeWindow> &nativeWindows() {
    static std::set<NativeWindow> windows;
    return windows;
}

} // namespace

NativeWindow nativeWindow(QObject *object) {
    if (object == nullptr) {
        return nullptr;
    }
    NativeWindow handle = object;
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(nativeWindowsMutex());
        added = nativeWindows().insert(handle).second;
    }
    // Only the call that inserted the handle connects, so repeated calls for one object leave a
    // single handler.
    if (added) {
        // Direct connection: the entry goes before the memory can be reused.
        QObject::connect(object, &QObject::destroyed, [handle] {
            std::lock_guard<std::mutex> lock(nativeWindowsMutex());
            nativeWindows().erase(handle);
        });
    }
    return handle;
}

bool isWindowAlive(NativeWindow window) {
    if (window == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(nativeWindowsMutex());
    return nativeWindows().count(window) != 0;
}

} // namespace platform
