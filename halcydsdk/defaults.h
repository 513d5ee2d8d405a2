#pragma once

// Switching the Windows default endpoints to the virtual device and back.
#include <cstdint>
#include <string>

#include "halcydsdk/manager.h"

namespace halcyd {

bool isDefaultEndpoint(std::int32_t flow, const std::u16string &id);
bool saveDefaultEndpoints(std::int32_t flow, SavedDefaultEndpoints &saved);
bool endpointNameHasDeviceName(const std::u16string &name, const std::u16string &id);
bool setDefaultEndpointForAllRoles(const std::u16string &id);
// Puts the saved ids back per role and empties the record; an id whose
// endpoint went away is logged and forgotten. When the audio system refused a
// role whose endpoint is there, the record stays, marked partly restored, and
// the result is false.
bool restoreSavedDefaults(std::int32_t flow, SavedDefaultEndpoints &saved);
std::u16string describeSavedEndpoint(const std::u16string &id, HRESULT hr);

} // namespace halcyd
