#pragma once

// Tells when a system drag starts and ends, whoever the source: a drag image
// window appearing starts it, the left button seen up by a 50 ms poll ends it.
//
//   auto *monitor = new DragMonitor(this);
//   connect(monitor, &DragMonitor::dragStarted, this, &Owner::onDragStarted);
//   monitor->start();
//
// GUI thread only; at most one monitor exists at a time (the window-event
// callback reaches it through a process-wide pointer).
#include <cstdint>
#include <list>
#include <mutex>

#include <QObject>
#include <QTimer>

class DragMonitor : public QObject {
    Q_OBJECT

public:
    explicit DragMonitor(QObject *parent = nullptr);
    ~DragMonitor() override;

    void start();
    void stop();
    // The poll interval (50 ms); tests shorten it.
    void setPollInterval(int ms) { pollTimer.setInterval(ms); }
    bool isDragActive() const { return dragActive; }
    size_t trackedCount();

    static void winEventCallback(uint32_t event, uintptr_t hwnd, int32_t objectId);

signals:
    void dragStarted();
    void dragEnded();

private slots:
    void onPollTimer();

private:
    uintptr_t hookHandle = 0;
    bool dragActive = false;
    std::mutex mutex;
    std::list<uintptr_t> trackedWindows;
    QTimer pollTimer;
};
