#pragma once

// What a full front end offers the remote-control components through the core
// application. This program registers none; tests install their own.
#include <string>

class ControlConnectionSession;

class IHostInterface {
public:
    virtual ~IHostInterface() = default;
    // The text reported as "content3_string" for a device.
    virtual void getDeviceReportText(std::string &out, const std::string &deviceId) = 0;
    // The display text of a menu key.
    virtual std::u16string translate(const std::string &key) = 0;
    virtual bool isSupportMultiScreen(const std::string &deviceId, bool remoteAssist) = 0;
    // True when true colour must stay off for a peer below `minimumVersion`.
    virtual bool isBelowVersion(const std::string &deviceId, const std::string &minimumVersion, bool remoteAssist) = 0;
    virtual int queryConnectionState() = 0;
    // A connection that never showed a frame lost its last view.
    virtual void onConnectWindowGone() = 0;
    // The session serving a device for a terminal connection, or null.
    virtual ControlConnectionSession *findControlSession(const std::string &deviceId) = 0;
};
