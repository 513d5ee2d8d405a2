/*
 * Turns window events and a mouse-button poll into one dragStarted() and one dragEnded() per drag.
 * The static callback finds the instance through a process-wide pointer, records each drag image
 * window and raises the active flag on the first. The poll timer lowers that flag once the left
 * button is up; the destruction of a drag image only updates the list.
 */
#include "zq_lite/drag_drop/dragmonitor.h"

#include <algorithm>

#include "base/log/log.h"
#include "platform/last_error.h"
#include "platform/win_event_hook.h"

namespace {
DragMonitor *g_monitor = nullptr;
} // namespace

DragMonitor::DragMonitor(QObject *parent) : QObject(parent) {
    g_monitor = this;
    pollTimer.setInterval(50);
    connect(&pollTimer, &QTimer::timeout, this, &DragMonitor::onPollTimer);
}

DragMonitor::~DragMonitor() {
    stop();
    if (g_monitor == this) {
        g_monitor = nullptr;
    }
}

void DragMonitor::start() {
    // A non-zero handle marks the hook as installed, so a repeated call does nothing; after a
    // failed installation, the next call tries again.
    if (hookHandle != 0) {
        return;
    }
    hookHandle = platform::setWinEventHook(&DragMonitor::winEventCallback);
    if (hookHandle != 0) {
        LOG_INFO(LogModule::DragDrop) << "DragMonitor WinEvent hook installed (main thread, OUTOFCONTEXT)";
    } else {
        LOG_ERROR(LogModule::DragDrop) << "SetWinEventHook failed, error=" << platform::getLastError();
    }
    pollTimer.start();
}

void DragMonitor::stop() {
    pollTimer.stop();
    if (hookHandle != 0) {
        platform::unhookWinEvent(hookHandle);
        hookHandle = 0;
        LOG_INFO(LogModule::DragDrop) << "DragMonitor WinEvent hook uninstalled";
    }
    // Stopping in the middle of a drag resets the state without emitting dragEnded().
    dragActive = false;
    std::lock_guard<std::mutex> lock(mutex);
    trackedWindows.clear();
}

size_t DragMonitor::trackedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return trackedWindows.size();
}

void DragMonitor::winEventCallback(uint32_t event, uintptr_t hwnd, int32_t objectId) {
    DragMonitor *monitor = g_monitor;
    if (!monitor || hwnd == 0) {
        return;
    }
    if (event == platform::EVENT_OBJECT_CREATE) {
        if (objectId != platform::OBJID_WINDOW || platform::getClassName(hwnd) != platform::kDragImageClass) {
            return;
        }
        {
            // The lock covers only the list change and is released before the signal, so a slot
            // may call trackedCount() without deadlocking on this non-recursive mutex.
            std::lock_guard<std::mutex> lock(monitor->mutex);
            monitor->trackedWindows.push_back(hwnd);
        }
        // One drag may create several image windows: with two, both are tracked but dragStarted()
        // is emitted once.
        if (monitor->dragActive) {
            return;
        }
        monitor->dragActive = true;
        LOG_INFO(LogModule::DragDrop) << "SysDragImage CREATED (HWND: " << reinterpret_cast<void *>(hwnd)
                                      << ") - drag started";
        emit monitor->dragStarted();
    } else if (event == platform::EVENT_OBJECT_DESTROY) {
        size_t remaining = 0;
        {
            std::lock_guard<std::mutex> lock(monitor->mutex);
            auto it = std::find(monitor->trackedWindows.begin(), monitor->trackedWindows.end(), hwnd);
            if (it == monitor->trackedWindows.end()) {
                return;
            }
            monitor->trackedWindows.erase(it);
            remaining = monitor->trackedWindows.size();
        }
        LOG_INFO(LogModule::DragDrop) << "SysDragImage DESTROYED (HWND: " << reinterpret_cast<void *>(hwnd) << "), "
                                      << "remaining tracked=" << remaining;
    }
}

void DragMonitor::onPollTimer() {
    if (!dragActive || platform::isLeftButtonDown()) {
        return;
    }
    // Lowered before the signal, so later ticks stay silent until a new drag image appears. With
    // the list cleared too, a late destroy event for an old window finds no entry and is ignored.
    dragActive = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        trackedWindows.clear();
    }
    LOG_INFO(LogModule::DragDrop) << "Fallback: mouse released, forcing dragEnded";
    emit dragEnded();
}
