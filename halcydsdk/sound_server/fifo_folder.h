#pragma once

// Where the virtual microphone's FIFO lives: a folder of its own
// ("halcyd-" and six characters, see removeFifoFolder), made in the user's
// runtime folder when $XDG_RUNTIME_DIR names one that is this user's alone,
// else in "run" below the library's private state folder. Never in /tmp or
// another folder that other users share: with neither, the virtual device is
// refused.
//
//   FifoPlace place = makeFifoFolder();
//   if (!place.passedOver.empty()) HLOG(Warning, "{}", place.passedOver);
//   if (place.fifo.empty()) HLOG(Error, "{}", place.error);
//
// Any thread; the environment is read on every call.
#include <string>

namespace halcyd::soundserver {

struct FifoPlace {
    std::string fifo;       // <folder>/halcyd-XXXXXX/microphone.fifo; empty when refused
    std::string passedOver; // why $XDG_RUNTIME_DIR was not used (empty when it was, or is unset)
    std::string error;      // why no folder could be made
};

FifoPlace makeFifoFolder();

} // namespace halcyd::soundserver
