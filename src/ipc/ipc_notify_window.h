#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QObject>

// The hidden window through which an IPC worker hands its events to the
// thread that owns the socket: messages are posted from any thread and the
// procedure runs on the owner's thread. Destroying the window drops every
// message not yet delivered.
class IpcNotifyWindow : public QObject {
public:
    // msg, wParam, lParam as posted; data carries the bytes of a received read.
    using Procedure = std::function<void(uint32_t msg, void *wParam, intptr_t lParam, const std::string &data)>;

    explicit IpcNotifyWindow(Procedure procedure);
    ~IpcNotifyWindow() override;

    // Safe from any thread while the window exists.
    void postMessage(uint32_t msg, void *wParam, intptr_t lParam, std::string data = {});

    // Ends the window on its own thread. From inside its own procedure the
    // object is freed once the procedure has returned; either way no further
    // message reaches the procedure.
    static void destroy(IpcNotifyWindow *window);

protected:
    void customEvent(QEvent *event) override;

private:
    Procedure procedure_;
    bool closed_ = false;
    int dispatching_ = 0;
};
