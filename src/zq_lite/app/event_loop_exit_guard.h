#pragma once

// Ends the process at once when it exits from inside the event loop.
//
// Qt's X11 platform calls exit() on the GUI thread when the connection to the
// display breaks. exit() destroys the static objects while the task threads
// still run, and those threads use static objects (the report clients among
// them, built on first use, often long after start-up). While a guard lives,
// such an exit writes one log line and ends the process before any static
// object is destroyed; leaving the guard's scope (the event loop returned)
// lets the ordinary shutdown, which stops the threads first, run.
//
//   {
//       EventLoopExitGuard guard;   // on the GUI thread, once the log exists
//       exitCode = app.exec();
//   }                               // the loop returned: exits are ordinary again
//
// Thread rule: built and destroyed on the GUI thread, at most one at a time.
class EventLoopExitGuard {
public:
    EventLoopExitGuard();
    ~EventLoopExitGuard();
    EventLoopExitGuard(const EventLoopExitGuard &) = delete;
    EventLoopExitGuard &operator=(const EventLoopExitGuard &) = delete;
};
