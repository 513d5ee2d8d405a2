/*
 * Keeps one terminal session per device id and routes calls from terminal windows to it. Attaching
 * trims the id and creates the session on first use; detaching and forwarding only look one up, so
 * a frame for a device nobody attached to fails instead of creating a session. Sessions stay in
 * the map until the registry is destroyed, so a pointer from find stays valid that long.
 */
#include "modules/coreapp/terminal/terminal_session_registry.h"

namespace terminal_connection {

TerminalSessionRegistry::TerminalSessionRegistry(const TerminalEnvironment &environment) : environment_(environment) {}

TerminalSessionRegistry::~TerminalSessionRegistry() = default;

TerminalConnectionSession *TerminalSessionRegistry::find(const QString &deviceId) const {
    auto it = sessions_.find(deviceId.trimmed());
    return it == sessions_.end() ? nullptr : it->second.get();
}

TerminalConnectionSession *TerminalSessionRegistry::findOrCreate(const QString &trimmedId) {
    // operator[] inserts an empty slot for an unknown id, so a null slot means the session has yet
    // to be built. The reference lets it be filled in place.
    std::unique_ptr<TerminalConnectionSession> &slot = sessions_[trimmedId];
    if (!slot) {
        slot = std::make_unique<TerminalConnectionSession>(trimmedId, environment_);
    }
    return slot.get();
}

bool TerminalSessionRegistry::attach(const QString &deviceId, TerminalAttachClient *client, QString &error) {
    if (!client) {
        error = "Terminal client is null";
        return false;
    }
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        error = "device_id is required";
        return false;
    }
    return findOrCreate(id)->attach(id, client, error);
}

void TerminalSessionRegistry::detach(const QString &deviceId, TerminalAttachClient *client) {
    if (!client) {
        return;
    }
    if (TerminalConnectionSession *session = find(deviceId)) {
        session->detachClient(client);
    }
}

bool TerminalSessionRegistry::forwardFrame(const QString &deviceId, const TerminalFrame &frame,
                                           TerminalAttachClient *client, QString &error) {
    TerminalConnectionSession *session = deviceId.trimmed().isEmpty() ? nullptr : find(deviceId);
    if (!session) {
        error = "Terminal session not found";
        return false;
    }
    return session->forwardFrame(frame, client, error);
}

} // namespace terminal_connection
