#pragma once

// Whether this user's primary group is the user's alone, read from the user
// database as a person would check it: no other user is listed in it, and no
// other user has it as primary group. Tests of write access through such a
// group (umask 002 with user-private groups) need one; as root on a stock
// system, root's group is.
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace quillon::test {

inline bool primaryGroupIsTheUsersAlone() {
    const struct passwd *self = ::getpwuid(::geteuid());
    if (!self) {
        return false;
    }
    const uid_t uid = self->pw_uid;
    const gid_t gid = self->pw_gid;
    if (gid != ::getegid()) {
        return false; // files made here get another group
    }
    const struct group *group = ::getgrgid(gid);
    if (!group) {
        return false;
    }
    for (char **member = group->gr_mem; *member; ++member) {
        const struct passwd *listed = ::getpwnam(*member);
        if (!listed || listed->pw_uid != uid) {
            return false;
        }
    }
    bool alone = true;
    ::setpwent();
    while (const struct passwd *other = ::getpwent()) {
        if (other->pw_gid == gid && other->pw_uid != uid) {
            alone = false;
        }
    }
    ::endpwent();
    return alone;
}

} // namespace quillon::test
