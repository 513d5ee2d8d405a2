#pragma once

// The recent partners of this computer, kept in the current user's registry
// under "SOFTWARE\Kelvora\<product key>\partner" (one subkey per record holding
// "code" and "timestamp") and mirrored in memory.
//
//   PartnerRegistryReader partners;
//   partners.addPartner(peerId, peerId);
//   for (const auto &[name, code] : partners.getPartnerList()) { ... }   // newest first
//
// Threading: every call comes from the GUI thread (the main presenter owns the
// one instance); only the load is guarded against a second thread.
// Registry failures are logged and never reach the caller: a broken record is
// skipped, so one bad key does not hide the rest of the list.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class PartnerRegistryReader {
public:
    // Microseconds since 1970-01-01 00:00:00 UTC.
    using Clock = std::function<int64_t()>;

    struct PartnerRecord {
        int64_t timestamp = 0;
        std::string name;
        std::string code;
    };

    // Names become registry subkeys: longer ones are refused.
    static constexpr size_t kMaxNameUnits = 255;
    // The store stops growing at this many records.
    static constexpr size_t kMaxRecords = 5;

    PartnerRegistryReader();
    // Tests choose the timestamps that decide the eviction order.
    explicit PartnerRegistryReader(Clock clock);
    ~PartnerRegistryReader();
    PartnerRegistryReader(const PartnerRegistryReader &) = delete;
    PartnerRegistryReader &operator=(const PartnerRegistryReader &) = delete;

    std::vector<std::pair<std::u16string, std::u16string>> getPartnerList();
    void addPartner(const std::string &name, const std::string &code);
    void removePartner(const std::string &name);
    bool hasPartner(const std::string &name) const;

private:
    void load();
    void deletePartnerKey(const std::string &name);

    Clock clock_;
    // Ascending by timestamp; a second record with a timestamp already held is
    // not inserted.
    std::map<int64_t, std::pair<std::string, std::string>> records_;
    std::once_flag loaded_;
    bool loadRan_ = false;
};
