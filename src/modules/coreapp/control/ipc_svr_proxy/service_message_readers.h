#pragma once

// The two readers of a command message from the service. The general reader
// takes any message into an object; the plain reader takes only the peer's
// clipboard messages (commands 19 and 20) in their plain form, nearly all the
// pipe carries while a large format arrives, without building an object. What
// the plain reader takes, the general reader takes with the same values; what
// it does not take goes the general way.
//
//   int cmd = 0;
//   ClipboardMessage clip;
//   if (!readPlainClipboardMessage(payload, &cmd, &clip)) {
//       const Poco::JSON::Object::Ptr object = readServiceMessage(payload); // throws when malformed
//       ...
//   }
//
// Plain functions of their arguments: any thread.
#include <string>
#include <string_view>

#include <Poco/JSON/Object.h>

#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"

// The message as an object. Throws Poco::Exception with the reason when it is
// no JSON object or nests deeper than platform::kMaxJsonDepth levels (refused
// before the parser, which recurses, sees it).
Poco::JSON::Object::Ptr readServiceMessage(const std::string &payload);

// Commands 19 and 20 of a message the general reader took. Throws
// Poco::Exception when "handle" or "data" is missing or of no usable type.
ClipboardMessage clipboardMessageOf(const Poco::JSON::Object::Ptr &object);

// True, with the command and its message, when `payload` is an object of
// exactly "cmd" (19 or 20), "handle" (both integers) and "data" (a string of
// ASCII characters), its text all ASCII. False for anything else, which the
// general reader decides.
bool readPlainClipboardMessage(std::string_view payload, int *cmd, ClipboardMessage *message);
