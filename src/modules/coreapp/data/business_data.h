#pragma once

#include <memory>
#include <mutex>
#include <string>

class IniSettings;

// The business identifiers of this installation: device id, user id and uuid
// from "user_info.ini", the overseas switch from "config.ini" (both in the
// product's all-users data folder, section "General"), the install channel from
// the setup key of the machine registry, the hardware UUID of the machine, and
// the guest id of a guest login. Values are fetched on first demand and kept;
// the files are only read, never written.
class BusinessData {
public:
    BusinessData();
    ~BusinessData();
    BusinessData(const BusinessData &) = delete;
    BusinessData &operator=(const BusinessData &) = delete;

    // Read once per object.
    std::string getChannel();
    std::string getLastChannel();
    std::string getUserId();
    // Read once, then again on every call while empty.
    std::string getDeviceId();
    std::string getUuid();
    std::string queryHardwareUuid();
    std::string getGuestId();
    std::string getProductName() const;
    // A new GUID text each call; stores nothing.
    std::string createUuid() const;
    // Read from the file on every call.
    bool hasOverseasConfig();
    bool isOverseas();

    void setDeviceId(const std::string &deviceId);
    // A non-empty user id clears the guest id.
    void setUserId(const std::string &userId);
    // A non-empty guest id clears the user id.
    void setGuestId(const std::string &guestId);
    void setUuid(const std::string &uuid);

private:
    std::string readUserInfo(const char16_t *key);
    std::u16string readOverseas();

    std::unique_ptr<IniSettings> m_configFile;
    std::unique_ptr<IniSettings> m_userInfoFile;
    std::string m_deviceId;
    std::string m_userId;
    std::string m_hardwareUuid;
    std::string m_uuid;
    std::string m_channel;
    std::string m_guestId;
    std::string m_lastChannel = "nochannel";

    // The core application reads the ids on its thread while the login model
    // stores new ones: every field is used under this lock.
    std::mutex m_mutex;
    bool m_channelRead = false;
    bool m_lastChannelRead = false;
    bool m_userIdRead = false;
    bool m_deviceIdRead = false;
};
