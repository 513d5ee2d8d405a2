#pragma once

// How the virtual device shows on the sound server: the names of its two
// modules and the FIFO folder the library makes for the microphone. The
// library and its guardian both recognise them by these rules alone.
#include <string>

#include "halcydsdk/virtual_device_names.h"

namespace halcyd::soundserver {

constexpr const char *kSinkName = "halcyd_speaker";
constexpr const char *kSourceName = kVirtualMicrophoneName;

// Whether a module's argument text holds `pair` (e.g. "sink_name=x") as a whole word.
bool hasArgument(const char *arguments, const std::string &pair);
// The value of `key=` in a module's argument text, empty when absent.
std::string argumentValue(const char *arguments, const std::string &key);
// The module is the virtual speaker's null sink or the virtual microphone's pipe source.
bool isVirtualSinkModule(const char *name, const char *arguments);
bool isVirtualSourceModule(const char *name, const char *arguments);
// The lock file in the FIFO's folder whose lock says which host drives the
// device (see device_claim.h).
constexpr const char *kClaimFileName = "claim";

// The folder of a microphone FIFO when it is one the library made
// ("halcyd-" and six characters, the FIFO "microphone.fifo" in it, an
// absolute path); empty for any other path.
std::string fifoFolderOf(const std::string &fifo);
// Whether the microphone FIFO is there: a device whose FIFO went with its
// folder (its host stopped while the server did not answer) cannot be fed.
bool fifoPresent(const std::string &fifo);
// Removes the microphone FIFO, the claim's lock file and their folder, only
// where the folder is one the library made; anything else is left.
void removeFifoFolder(const std::string &fifo);

} // namespace halcyd::soundserver
