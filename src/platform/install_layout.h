#pragma once

// Where the program's installed helpers lie: the programs and libraries it
// starts or loads (the streaming engine, a local service installed with it).
//
//   const std::filesystem::path engine = platform::programHelperFolder() / "libstreamer.so";
//
// Installed, the executable is <prefix>/bin/<program>: the prefix holds its
// data under share/quillon and its helpers under libexec/quillon, found
// relative to the executable so that a prefix moved as a whole still works.
// Run from a build tree, everything lies beside the executable. Nothing here
// is ever written to.
#include <filesystem>

namespace platform {

struct InstallLayout {
    bool installed = false;
    std::filesystem::path data;    // the prefix's read-only data (txt/ defaults)
    std::filesystem::path helpers; // helper programs and run-time loaded libraries
};

// The layout of a program whose executable lies in this folder: installed when
// the prefix's data folder exists beside it, else a build tree.
InstallLayout installLayoutFor(const std::filesystem::path &executableFolder);

// The layout of this process, decided once and logged.
const InstallLayout &installLayout();
std::filesystem::path programHelperFolder();

} // namespace platform
