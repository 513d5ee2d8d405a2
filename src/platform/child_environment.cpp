/*
 * Lets this process change its own environment while its children still get the original values.
 * setForThisProcessOnly records a variable's first value in a process-wide table, and a
 * ChildEnvironment copies environ and then puts the recorded values back. Later edits touch that
 * copy alone, which envp lays out as the pointer array that spawn calls take.
 */
#include "platform/child_environment.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "base/thread_annotations.h"

extern char **environ;

namespace platform {

namespace {

struct Replaced {
    base::Mutex mutex;
    // By name: the value this process was started with; nullopt when it was unset.
    std::map<std::string, std::optional<std::string>, std::less<>> originals GUARDED_BY(mutex);
};

Replaced &replaced() {
    static Replaced instance;
    return instance;
}

// The '=' test keeps PATH from matching PATHEXT=x, and the size test comes first so that the index
// is in range.
bool entryNames(const std::string &entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

} // namespace

void setForThisProcessOnly(const char *name, const std::string &value) {
    Replaced &r = replaced();
    base::MutexLock lock(r.mutex);
    // The first change keeps what the process was given; later ones keep that too.
    if (r.originals.find(name) == r.originals.end()) {
        const char *original = std::getenv(name);
        r.originals.emplace(name, original ? std::optional<std::string>(original) : std::nullopt);
    }
    ::setenv(name, value.c_str(), 1);
}

ChildEnvironment::ChildEnvironment() {
    for (char **e = environ; *e; ++e) {
        entries_.emplace_back(*e);
    }
    Replaced &r = replaced();
    base::MutexLock lock(r.mutex);
    for (const auto &[name, original] : r.originals) {
        original ? set(name, *original) : unset(name);
    }
}

void ChildEnvironment::set(std::string_view name, std::string_view value) {
    // Dropping the old entry first leaves a single one for the name.
    unset(name);
    entries_.push_back(std::string(name) + "=" + std::string(value));
}

void ChildEnvironment::unset(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [name](const std::string &entry) { return entryNames(entry, name); }),
                   entries_.end());
}

char *const *ChildEnvironment::envp() {
    // The pointers lead into the strings of entries_, so they are rebuilt on each call.
    pointers_.clear();
    for (std::string &entry : entries_) {
        pointers_.push_back(entry.data());
    }
    pointers_.push_back(nullptr);
    return pointers_.data();
}

} // namespace platform
