#pragma once

// The environment is the process's one unguarded global: getenv on one thread
// while setenv or unsetenv on another replaces the array it walks reads freed
// memory. Qt, libc, the sound server's client library and the code under test
// read it on threads of their own at any moment, so a test may change the
// environment only while its thread is the only one: the test mains set what
// every test needs before any thread starts, and what a test gives a program
// it starts goes into that program's environment, not this process's.
//
// Once guardEnvironmentChanges() has run, a change (setenv, unsetenv, putenv,
// clearenv, whoever calls them) while another thread lives fails the running
// test, naming the threads; outside a test it ends the executable. With
// QUILLON_ENVIRONMENT_GUARD=warn it only names them on the output.
#include <string>
#include <vector>

namespace quillon::test {

// The threads that never read the environment, and so may live through a
// change, carry this name (the hang watchdog's).
inline constexpr const char *kEnvironmentFreeThreadName = "no-env-reader";

void guardEnvironmentChanges();

// No test sees the machine's proxy: the tests that name one set it themselves,
// and those that clear it then change nothing.
void leaveOutTheMachinesProxy();

// The names of the process's other threads (not the caller's, nor those named
// kEnvironmentFreeThreadName). Empty when the caller runs alone, once the
// threads just joined are gone (a bounded wait).
std::vector<std::string> threadsThatMayReadTheEnvironment();

} // namespace quillon::test
