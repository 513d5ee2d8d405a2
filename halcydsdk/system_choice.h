#pragma once

// The one place that decides, when the library loads, which system stands
// behind its system calls: the simulated Windows (the default) or the
// desktop's sound server. The environment's HALCYD_SYSTEM wins over the file
// "halcyd_system" in the library's folder; either holds "simulated" or
// "sound-server". The choice is logged once.
namespace halcyd {

void chooseSystem();
// Unload: takes the sound server away again (after the manager is gone).
void releaseSystem();

} // namespace halcyd
