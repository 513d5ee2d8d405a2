#pragma once

// The terminal sessions of the application, one per device id, created on the
// first attach and kept until the registry goes. Called on the UI thread.
//
//   QString error;
//   if (!registry.attach("device-1", window, error)) { show(error); }
//   registry.forwardFrame("device-1", frame, window, error);
//   registry.detach("device-1", window);
#include <map>
#include <memory>

#include <QString>

#include "modules/coreapp/terminal/terminal_connection_session.h"

namespace terminal_connection {

class TerminalSessionRegistry {
public:
    explicit TerminalSessionRegistry(const TerminalEnvironment &environment = {});
    ~TerminalSessionRegistry();
    TerminalSessionRegistry(const TerminalSessionRegistry &) = delete;
    TerminalSessionRegistry &operator=(const TerminalSessionRegistry &) = delete;

    bool attach(const QString &deviceId, TerminalAttachClient *client, QString &error);
    void detach(const QString &deviceId, TerminalAttachClient *client);
    bool forwardFrame(const QString &deviceId, const TerminalFrame &frame, TerminalAttachClient *client,
                      QString &error);

    // The session of a device, or null; never creates one.
    TerminalConnectionSession *find(const QString &deviceId) const;
    size_t size() const { return sessions_.size(); }

private:
    TerminalConnectionSession *findOrCreate(const QString &trimmedId);

    TerminalEnvironment environment_;
    std::map<QString, std::unique_ptr<TerminalConnectionSession>> sessions_;
};

} // namespace terminal_connection
