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
// A start or stop of this copy of the library begins: the system is this
// copy's from then until leaveSystem(). False when another copy of the
// library in this process holds it (it drives the virtual device): this
// copy must not reach the device then.
bool holdSystem();
void leaveSystem();
// Unload: takes the sound server away again (after the manager is gone, or
// in a child that the parent's device came along to, with the child's own).
void releaseSystem();
// Around a fork (see sim::holdHardwareForFork); in every child,
// renewSystemInChild, between the two, leaves the parent's sound server
// object behind (its connection's and its watch's threads are the parent's,
// and so are the locks they held at the fork) and gives the child one of its
// own.
void holdSystemForFork();
void releaseSystemAfterFork();
void renewSystemInChild();

} // namespace halcyd
