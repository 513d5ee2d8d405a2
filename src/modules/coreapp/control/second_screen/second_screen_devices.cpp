// The device list lives in a file of its own: the main model's records and
// the session's records cannot meet in one translation unit.
#include <memory>
#include <set>

#include <QSettings>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/second_screen/second_screen_control.h"
#include "modules/coreapp/mainframe/model/mainmodel_records.h"
#include "modules/pubmodule/versiontool/featureflagconfig.h"

namespace second_screen {
namespace {

// Turns the account's device list into the five lists of second screen candidates. Each arrival
// converts the incoming records, reads from the desktops which device is attached to which
// computer, then puts every mobile into one category by online state, feature support and those
// attachments. The connected device and the lists are rebuilt from scratch each time, and the
// stored connect time is looked up for available devices alone.
constexpr char kConnected[] = "CONNECTED";
constexpr char kSecondScreenMode[] = "second_screen";
constexpr char kConnectTimeGroup[] = "second_screen_connect_time";

SecondScreenDevice toDevice(const DeviceViewInfo &in, const std::string &currentDeviceId) {
    SecondScreenDevice d;
    d.device_id = in.deviceId;
    d.alias = in.alias;
    d.status = in.status;
    // Compared with the id the list itself names as current, so 0 marks this computer;
    // onDeviceArrived branches on it.
    d.is_other = in.deviceId != currentDeviceId ? 1 : 0;
    d.platform = in.platform;
    d.wallpaper_url = in.wallpaperUrl;
    d.version_name = in.versionName;
    d.support_wol = in.supportWol;
    d.controllable = in.controllable;
    d.controlled_support = in.controlledSupport;
    for (const ParticipantViewInfo &p : in.participants) {
        d.participants.push_back(
            {p.clientId, p.deviceId, p.alias, p.controlMode, p.platform, p.userJoinType, p.controlledTime});
    }
    return d;
}

// The last time this computer used the device as its second screen; 0 without
// a logged-in user or a stored value.
int64_t lastConnectTime(const std::string &deviceId) {
    std::unique_ptr<QSettings> settings(Common::LocalConfig::instance()->getLoginUserSettings());
    if (!settings) {
        LOG_INFO(LogModule::Global) << "userId is empty, not set local setting, groupName: " << kConnectTimeGroup
                                    << " key:" << deviceId;
        return 0;
    }
    settings->beginGroup(kConnectTimeGroup);
    bool ok = false;
    const qlonglong value = settings->value(QString::fromStdString(deviceId)).toLongLong(&ok);
    settings->endGroup();
    // A missing key gives an invalid QVariant, and text that is no number fails the conversion;
    // both leave ok false and read as 0.
    return ok ? value : 0;
}

} // namespace

// ---- device list ----

void SecondScreenControl::onDeviceArrived(const AllDevice &devices) {
    const std::string current = devices.currentDeviceId;
    std::vector<SecondScreenDevice> mobiles;
    std::vector<SecondScreenDevice> desktops;
    for (const DeviceViewInfo &d : devices.mobileDevices) {
        mobiles.push_back(toDevice(d, current));
    }
    for (const DeviceViewInfo &d : devices.desktopDevices) {
        desktops.push_back(toDevice(d, current));
    }
    // Cleared first because the loop below sets them only when this computer has a second screen;
    // without this, a device that has since disconnected would still be reported as connected.
    connectedDeviceId_.clear();
    connectedDeviceName_.clear();

    // Ids of the devices attached to other computers, split by control mode; the mobiles are
    // matched against them further down.
    std::set<std::string> controlling;
    std::set<std::string> secondScreenElsewhere;
    for (const SecondScreenDevice &d : desktops) {
        if (d.status != kConnected || d.participants.empty()) {
            continue;
        }
        // The first participant stands for the whole connection; further ones are not looked at.
        const SecondScreenParticipant &p = d.participants.front();
        // A device that controls this computer in some other mode enters neither set, so that
        // connection does not keep it from being available.
        if (d.is_other == 1) {
            (p.control_mode == kSecondScreenMode ? secondScreenElsewhere : controlling).insert(p.device_id);
        } else if (p.control_mode == kSecondScreenMode) {
            connectedDeviceId_ = p.device_id;
            connectedDeviceName_ = p.alias;
        }
    }
    LOG_INFO(LogModule::Global) << "connected_device_id_:" << connectedDeviceId_
                                << " connected_device_name_:" << tostring(connectedDeviceName_)
                                << " controlling:" << controlling.size()
                                << " controlling_second_screen:" << secondScreenElsewhere.size();

    std::vector<SecondScreenCandidate> lists[5];
    for (const SecondScreenDevice &m : mobiles) {
        SecondScreenCandidate c;
        c.device = m;
        // The order of the tests decides when several apply: an offline phone with an unsupported
        // version gets 3, not 2, and a device found in both sets gets 4, not 5. This computer's
        // own second screen is not put in a set by that connection, so it can still be category 1.
        if (m.status != kConnected) {
            c.category = 3;
        } else if (!PublicModule::FeatureFlagConfig::getInstance(1)->isFeatureSupported(
                       m.platform, QString::fromStdString(m.version_name), QStringLiteral("second_screen"))) {
            c.category = 2;
        } else if (controlling.count(m.device_id)) {
            c.category = 4;
        } else if (secondScreenElsewhere.count(m.device_id)) {
            c.category = 5;
        } else {
            c.category = 1;
            c.last_connect_time = lastConnectTime(m.device_id);
        }
        // Member order: categories 1, 3, 2, 4, 5.
        static constexpr int kPosition[6] = {0, 0, 2, 1, 3, 4};
        // An offline device has category 3, kPosition[3] is 1, and lists[1] becomes offline_
        // below; the table and those assignments must change together.
        lists[kPosition[c.category]].push_back(std::move(c));
    }
    available_ = std::move(lists[0]);
    offline_ = std::move(lists[1]);
    unsupported_ = std::move(lists[2]);
    controlling_ = std::move(lists[3]);
    secondScreenElsewhere_ = std::move(lists[4]);
    // Set for an empty list too, so "received but empty" differs from "not received yet".
    deviceListReceived_ = true;
}

} // namespace second_screen
