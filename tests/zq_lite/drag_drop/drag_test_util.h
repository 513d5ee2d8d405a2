/*
 * Lets a test drive drag detection and drops without a real mouse or shell. FakePlatform puts a
 * fake event source and button query in place of the platform's, and its destructor takes them out
 * again. The test then calls create and destroy on the source, which run the installed callback
 * synchronously on the calling thread. Separately, filesMime and dragOnto send Qt drag events
 * straight to a widget, and RecordingCenter keeps what it is asked to show.
 */
#pragma once

// Fakes for the drag-and-drop windows: a window-event source the test fires,
// the left button the test holds, a notification centre that records, and
// drag events as the shell would deliver them.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "platform/win_event_hook.h"
#include "zq_lite/notifycenter/inotifycentermanager.h"

namespace dragtest {

class FakeWindowEvents : public platform::WinEventSource {
public:
    // A second install replaces the earlier callback; the count lets a test see how often it
    // happened.
    bool install(platform::WinEventCallback callback) override {
        ++installs;
        callback_ = std::move(callback);
        return true;
    }
    // After this, create and destroy reach nobody, though create still records the class.
    void uninstall() override { callback_ = nullptr; }
    // Looks before indexing, since operator[] would add an empty entry for an unknown window.
    std::string className(uintptr_t hwnd) override { return classes.count(hwnd) ? classes[hwnd] : std::string(); }

    // The class is stored before the callback runs, so a handler that asks className for this
    // window gets the answer.
    void create(uintptr_t hwnd, const std::string &cls = platform::kDragImageClass, int32_t objectId = 0) {
        classes[hwnd] = cls;
        if (callback_) {
            callback_(platform::EVENT_OBJECT_CREATE, hwnd, objectId);
        }
    }
    // The window's class stays in the map, so className still answers for it during and after the
    // event.
    void destroy(uintptr_t hwnd) {
        if (callback_) {
            callback_(platform::EVENT_OBJECT_DESTROY, hwnd, 0);
        }
    }
    bool installed() const { return static_cast<bool>(callback_); }

    int installs = 0;
    std::map<uintptr_t, std::string> classes;

private:
    platform::WinEventCallback callback_;
};

// Installs the fakes for the test's duration.
struct FakePlatform {
    FakePlatform() {
        platform::setWinEventSource(events);
        // The query reads *button at each call, so a test releases the button by setting it to
        // false. It captures this, which is why the destructor must remove it.
        platform::setLeftButtonQuery([this] { return *button; });
    }
    ~FakePlatform() {
        platform::setWinEventSource(nullptr);
        platform::setLeftButtonQuery(nullptr);
    }
    std::shared_ptr<FakeWindowEvents> events = std::make_shared<FakeWindowEvents>();
    std::shared_ptr<bool> button = std::make_shared<bool>(true);
};

class RecordingCenter : public NotifyCenter::INotifyCenterManager {
public:
    void showNotifyBox(const NotifyCenter::NotifyBoxInfo &info) override { shown.push_back(info); }
    void setStop(bool) override {}
    void forceCloseAllWindow() override { ++closedAll; }
    void closeNotifyBox(const NotifyCenter::NotifyBoxInfo &) override {}
    void setDisconnectCallback(std::function<void(const QString &)>) override {}
    QRect noticeArea() override { return area; }

    std::vector<NotifyCenter::NotifyBoxInfo> shown;
    int closedAll = 0;
    QRect area; // where the test says notices stand
};

// The caller owns the returned object, which has no parent; dragOnto does not delete it.
inline QMimeData *filesMime(const QStringList &paths) {
    auto *mime = new QMimeData;
    QList<QUrl> urls;
    for (const auto &p : paths) {
        urls << QUrl::fromLocalFile(p);
    }
    mime->setUrls(urls);
    return mime;
}

// A drag entering, and optionally dropping on, a widget; the accepted action
// of the last event (or ignored).
struct DragResult {
    bool enterAccepted = false;
    bool dropAccepted = false;
};
// Sends enter, then leave if asked, then drop if asked. The drop is sent even when the enter was
// refused or a leave came between, so the two flags are independent. With drop false, dropAccepted
// stays false.
inline DragResult dragOnto(QWidget *window, QMimeData *mime, bool drop, bool leaveFirst = false) {
    DragResult result;
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    result.enterAccepted = enter.isAccepted();
    if (leaveFirst) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(window, &leave);
    }
    if (drop) {
        QDropEvent dropEvent(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &dropEvent);
        result.dropAccepted = dropEvent.isAccepted();
    }
    return result;
}

} // namespace dragtest
