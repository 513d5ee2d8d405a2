#pragma once

// Every process a test starts ends with the test executable, however that
// ends: an X server, a sound server and its bus, a stand-in, a FUSE helper or a
// daemon they forked off would otherwise outlive a crashed test, keep its
// output pipe open and leave the test runner waiting for the end of that output
// for ever.
//
// The test mains call ownEveryProcessOfTheTests() first, while the executable
// still has one thread. It forks, and the child runs the executable anew to
// run the tests (a library loaded with the executable learns its process and
// the time zone as it loads: the tests' process must be the one that loaded
// it, not a fork of another); this process stays behind as the owner, the parent of the tests' process and the
// reaper of every process below it (PR_SET_CHILD_SUBREAPER: servers that
// daemonize come back to it too). When the tests' process ends - it returns,
// crashes or is killed - the owner ends every process left below it (SIGTERM,
// then SIGKILL) and ends the way the tests' process ended, so the runner sees
// the same exit status or signal. The tests' process dies with its owner
// (PR_SET_PDEATHSIG), should the runner kill the owner.
namespace quillon::test {

// Returns in the tests' process. The owner never returns. Without an owner
// (another thread already runs, or this is a death test's child, which gtest
// runs on its own) it returns at once.
void ownEveryProcessOfTheTests(int argc, char **argv);

} // namespace quillon::test
