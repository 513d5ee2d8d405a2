#pragma once

// Where the client's own messages go: the echo of queued and sent records and
// its failures. Without a sink they go to the standard output and error
// streams; a program with a log of its own installs one and decides what each
// kind is worth there.
//
//   zentrik_analytics::SetConsoleSink([](ConsoleKind kind, const std::string &line) { ... });
//
// Any thread; the sink is called on the thread that writes the message and
// must not call back into the client.
#include <functional>
#include <string>

namespace zentrik_analytics {

enum class ConsoleKind {
    Echo,        // a queued or sent record (standard output)
    SendFailure, // an upload that failed (standard error)
    Error,       // anything else that went wrong (standard error)
};

using ConsoleSink = std::function<void(ConsoleKind kind, const std::string &line)>;

// A null sink restores the standard streams.
void SetConsoleSink(ConsoleSink sink);
void WriteConsole(ConsoleKind kind, const std::string &line);

} // namespace zentrik_analytics
