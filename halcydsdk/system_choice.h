#pragma once

// The one place that decides, when the library loads, which system stands
// behind its system calls: the simulated Windows (the default) or the
// desktop's sound server. The environment's HALCYD_SYSTEM wins over the file
// "halcyd_system" in the library's folder; either holds "simulated" or
// "sound-server". The choice is logged once.
//
//   chooseSystem();      // first at load: before anything asks the simulated system
//   ...open the log...
//   logSystemChoice();
namespace halcyd {

// Decides without logging or asking the simulated system anything, so that
// none of its files are written when the sound server stands behind it.
void chooseSystem();
// Logs the choice made at load, once.
void logSystemChoice();
// Unload: takes the sound server away again (after the manager is gone).
void releaseSystem();

} // namespace halcyd
