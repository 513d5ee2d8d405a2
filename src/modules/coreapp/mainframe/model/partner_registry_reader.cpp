#include "modules/coreapp/mainframe/model/partner_registry_reader.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/multitask/process_clock.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/data/business_data.h"
#include "platform/registry.h"
#include "xbase/stored_time.h"
#include "xbase/string_conv.h"

namespace {

namespace reg = platform::registry;

// File time counts from 1601; the store counts from 1970.
constexpr int64_t kUnixEpochMicrosSince1601 = 11644473600000000LL;

// A store hand-edited into thousands of keys must not stall the window.
constexpr uint32_t kMaxSubkeysRead = 1024;

int64_t unixMicrosNow() {
    return Common::getSystemTimeMicros() - kUnixEpochMicrosSince1601;
}

// Fetched on every path built: the product key can change while the window lives.
std::u16string partnerRootPath() {
    CoreApplication *app = CoreApplication::existingInstance();
    const std::string product = app ? app->getBusinessData()->getProductName() : BusinessData().getProductName();
    return u"SOFTWARE\\Kelvora\\" + xbase::toWideString(product, xbase::kCodePageUtf8) + u"\\partner";
}

std::u16string partnerPath(const std::string &name) {
    return partnerRootPath() + u"\\" + xbase::toWideString(name, xbase::kCodePageUtf8);
}

// A name is one subkey: a separator would nest keys whose parent has no
// record values, and the host limits key names to 255 units.
bool isStorableName(const std::string &name) {
    return name.find('\\') == std::string::npos &&
           xbase::toWideString(name, xbase::kCodePageUtf8).size() <= PartnerRegistryReader::kMaxNameUnits;
}

} // namespace

PartnerRegistryReader::PartnerRegistryReader() : PartnerRegistryReader(unixMicrosNow) {}

PartnerRegistryReader::PartnerRegistryReader(Clock clock) : clock_(clock ? std::move(clock) : Clock(unixMicrosNow)) {}

PartnerRegistryReader::~PartnerRegistryReader() = default;

std::vector<std::pair<std::u16string, std::u16string>> PartnerRegistryReader::getPartnerList() {
    std::call_once(loaded_, [this] { load(); });
    std::vector<std::pair<std::u16string, std::u16string>> list;
    list.reserve(records_.size());
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        list.emplace_back(xbase::toWideString(it->second.first, xbase::kCodePageUtf8),
                          xbase::toWideString(it->second.second, xbase::kCodePageUtf8));
    }
    return list;
}

void PartnerRegistryReader::addPartner(const std::string &name, const std::string &code) {
    if (name.empty() || code.empty()) {
        return;
    }
    if (!isStorableName(name)) {
        LOG_WARN(LogModule::Global) << "PartnerRegistryReader::addPartner refused name of " << name.size()
                                    << " bytes: not a single key name";
        return;
    }
    if (records_.empty() && !loadRan_) {
        (void)getPartnerList();
    }
    auto byName = [&name](const auto &record) { return record.second.first == name; };
    auto found = std::find_if(records_.begin(), records_.end(), byName);
    if (found == records_.end() && records_.size() > kMaxRecords - 1) {
        const std::string oldest = records_.begin()->second.first;
        deletePartnerKey(oldest);
        records_.erase(records_.begin());
    }
    if (found != records_.end()) {
        // Its key is overwritten below.
        records_.erase(found);
    }
    int64_t now = clock_();
    // Two writes within one clock tick, or a clock set back onto a held
    // record, would share one key of the map and lose the new record.
    if (records_.count(now) != 0) {
        now = records_.rbegin()->first + 1;
    }
    records_.emplace(now, std::make_pair(name, code));

    const std::u16string path = partnerPath(name);
    reg::Key key;
    long rc = reg::Key::create(reg::Hive::CurrentUser, path, key);
    if (rc == reg::kSuccess) {
        rc = key.setString(u"code", xbase::toWideString(code, xbase::kCodePageUtf8));
    }
    if (rc == reg::kSuccess) {
        rc = key.setQword(u"timestamp", static_cast<uint64_t>(now));
    }
    key.close();
    if (rc != reg::kSuccess) {
        LOG_ERROR(LogModule::Global) << "PartnerRegistryReader::addPartner write failed, error: " << rc;
    }
}

void PartnerRegistryReader::removePartner(const std::string &name) {
    if (name.empty() || records_.empty()) {
        return;
    }
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->second.first == name) {
            records_.erase(it);
            deletePartnerKey(name);
            return;
        }
    }
}

bool PartnerRegistryReader::hasPartner(const std::string &name) const {
    for (const auto &record : records_) {
        if (record.second.first == name) {
            return true;
        }
    }
    return false;
}

void PartnerRegistryReader::load() {
    loadRan_ = true;
    reg::Key parent;
    long rc = reg::Key::create(reg::Hive::CurrentUser, partnerRootPath(), parent);
    if (rc != reg::kSuccess) {
        LOG_ERROR(LogModule::Global) << "PartnerRegistryReader::load cannot open the partner key, error: " << rc;
        return;
    }
    // The names in one read of the hive, which every registry call reads whole.
    std::vector<std::u16string> names;
    rc = parent.readSubkeyNames(names);
    if (rc != reg::kSuccess) {
        LOG_ERROR(LogModule::Global) << "PartnerRegistryReader::load enumeration ended, error: " << rc;
    }
    if (names.size() > kMaxSubkeysRead) {
        LOG_WARN(LogModule::Global) << "PartnerRegistryReader::load read only the first " << kMaxSubkeysRead
                                    << " records";
        names.resize(kMaxSubkeysRead);
    }
    parent.close();

    // The wall clock, not the one that dates new records: a time is damaged
    // by what this machine's clock could have given.
    const int64_t now = unixMicrosNow();
    int64_t damaged = 0;
    for (const std::u16string &wideName : names) {
        const std::string name = xbase::toNarrowString(wideName, xbase::kCodePageUtf8);
        reg::Key key;
        rc = reg::Key::create(reg::Hive::CurrentUser, partnerPath(name), key);
        uint64_t timestamp = 0;
        std::u16string code;
        if (rc == reg::kSuccess) {
            rc = key.getQword(u"timestamp", timestamp);
            if (rc == reg::kSuccess) {
                rc = key.getString(u"code", code);
            }
        }
        key.close();
        if (rc != reg::kSuccess) {
            LOG_WARN(LogModule::Global) << "PartnerRegistryReader::load skipped record " << name << ", error: " << rc;
            continue;
        }
        int64_t when = static_cast<int64_t>(timestamp);
        if (!xbase::isPlausibleStoredTime(when, now, xbase::kStoredTimeSlackUs)) {
            // Kept, ranked below every real time so that it is the first to
            // make room; a time near the end of the range would overflow the
            // next record's.
            LOG_WARN(LogModule::Global) << "PartnerRegistryReader::load record " << name << " has a damaged time "
                                        << timestamp << ", ranked oldest";
            when = --damaged;
        }
        records_.emplace(when, std::make_pair(name, xbase::toNarrowString(code, xbase::kCodePageUtf8)));
    }
}

void PartnerRegistryReader::deletePartnerKey(const std::string &name) {
    reg::Key parent;
    long rc = reg::Key::create(reg::Hive::CurrentUser, partnerRootPath(), parent);
    if (rc == reg::kSuccess) {
        rc = parent.deleteTree(xbase::toWideString(name, xbase::kCodePageUtf8));
        // A key already gone is what deleting it asked for.
        if (rc == reg::kNotFound) {
            rc = reg::kSuccess;
        }
    }
    parent.close();
    if (rc != reg::kSuccess) {
        LOG_ERROR(LogModule::Global) << "PartnerRegistryReader::deletePartnerKey failed for " << name
                                     << ", error: " << rc;
    }
}
