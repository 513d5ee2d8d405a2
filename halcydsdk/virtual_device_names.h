#pragma once

// How the library's virtual device is named on the desktop's sound server, for
// the library that creates it and for hosts that must tell it from the user's
// own devices (a host never forwards the virtual microphone as a real one).
// Like interfaces.h it needs nothing but the language.

namespace halcyd {

// The source name of the virtual microphone: its endpoint id on the server.
inline constexpr char kVirtualMicrophoneName[] = "halcyd_microphone";

} // namespace halcyd
