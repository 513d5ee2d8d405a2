#pragma once

// The presenter's one door to the front end's host interface. This program
// registers no host, so every question has an answer without one: display
// texts come from the string table, the version check says "not below", the
// connection state is 0, and the window-gone notice goes nowhere.
#include <string>

namespace presenter_host {

std::u16string translate(const std::string &key);
bool isBelowVersion(const std::string &deviceId, const std::string &minimumVersion, bool remoteAssist);
int queryConnectionState();
void onConnectWindowGone();

} // namespace presenter_host
