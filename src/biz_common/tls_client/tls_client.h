#pragma once

#include <string>

#include <Poco/Net/Context.h>

// The process's TLS client: the context every HTTPS connection of ours uses,
// verifying the server against the system store and the deployment's CA file
// or folder. Reading and parsing those stores is a sizeable part of the
// program's start, and the first window needs none of it: install() only sets
// the context up; the first connection that needs it loads the store, on its
// own thread, and every other one waits for that load. The load runs inside a
// connection's work, never on a thread of its own, so nothing outlives the
// requests that the process already waits for at exit.
namespace TlsClient {

// Sets up a new context (strict verification, the invalid-certificate handler
// that rejects) as the process's default client context; its store is empty
// until the first trustedContext(). A later install replaces it.
void install(const std::string &caLocation);

// The installed context with its trust store loaded, loading it on this
// thread the first time; null when nothing is installed or the store could not
// be loaded (logged as "TLS client set-up failed"), so that no connection goes
// out against a partial store.
Poco::Net::Context::Ptr trustedContext();

} // namespace TlsClient
