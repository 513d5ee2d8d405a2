#pragma once

// A stream of this process that can hand over the bytes of a read in a buffer
// of its own. The mount keeps that buffer as its reply to the reading program,
// where a plain Read would have it fill a zeroed buffer of its own by a copy.
//
//   if (auto *owned = dynamic_cast<platform::OwnedRangeStream *>(stream)) {
//       std::string bytes;
//       owned->ReadOwned(size, bytes);
//   }
#include <cstdint>
#include <string>

#include "platform/ole.h"

namespace platform {

class OwnedRangeStream {
public:
    // Up to cb bytes from the position on, in bytes (replaced), as Read would
    // give them; the position moves past them.
    virtual HRESULT ReadOwned(uint32_t cb, std::string &bytes) = 0;

protected:
    virtual ~OwnedRangeStream() = default;
};

} // namespace platform
