#pragma once

// The entry's API client objects that the facade's sources forward to.

#include "biz_common/vrel-business/src/vrelbusiness.h"

namespace VrelBusinessFacade {

inline VrelBusinessEntry *entry() {
    return VrelBusinessEntry::instance();
}
inline VrelLogin *login() {
    return entry()->getLogin();
}
inline VrelDevice *device() {
    return entry()->getDevice();
}
inline VrelCloudDevice *cloud() {
    return entry()->getCloudDevice();
}

} // namespace VrelBusinessFacade
