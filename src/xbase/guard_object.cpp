/*
 * Maintains a process-wide map from each guarded object to the addresses of the pointer slots that
 * refer to it. attach, assign and detach change the map, and the GuardObject destructor nulls the
 * slots still listed, all under one mutex. A slot must be detached before its own storage ends, or
 * the destructor would write through a stale address.
 */
#include "xbase/guard_object.h"

#include <map>
#include <mutex>

namespace xbase {

namespace {

struct Registry {
    std::mutex mutex;
    std::multimap<const GuardObject *, GuardObject **> holders;
};

// Never destroyed: guarded objects that die during static destruction still find it.
Registry &registry() {
    static Registry *instance = new Registry;
    return *instance;
}

// Several slots may share one object, so only the entry with this slot's address goes. The caller
// holds the mutex.
void removeEntry(Registry &r, const GuardObject *object, GuardObject *const *slot) {
    auto range = r.holders.equal_range(object);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == slot) {
            r.holders.erase(it);
            return;
        }
    }
}

} // namespace

GuardObject::~GuardObject() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.holders.empty()) {
        return;
    }
    auto range = r.holders.equal_range(this);
    for (auto it = range.first; it != range.second;) {
        *it->second = nullptr;
        it = r.holders.erase(it);
    }
}

namespace guard_registry {

void attach(GuardObject *const *slot) {
    if (!slot || !*slot) {
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.holders.emplace(*slot, const_cast<GuardObject **>(slot));
}

void assign(GuardObject **slot, GuardObject *object) {
    if (!slot) {
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Adding comes before removing: if the insertion throws, the old entry and slot are intact.
    // Reassigning the same object briefly makes two equal entries, of which one is removed.
    if (object) {
        r.holders.emplace(object, slot);
    }
    if (*slot) {
        removeEntry(r, *slot, slot);
    }
    *slot = object;
}

void detach(GuardObject *const *slot) {
    if (!slot || !*slot) {
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.holders.empty()) {
        removeEntry(r, *slot, slot);
    }
}

} // namespace guard_registry

} // namespace xbase
