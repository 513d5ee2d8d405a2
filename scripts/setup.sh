#!/usr/bin/env bash
# Installs the Debian packages the build, the run command and the tests need.
# Idempotent: packages already installed are skipped, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

PACKAGES=(
  # toolchain: GCC for the program and the package, Clang with its sanitizer
  # runtimes and symbolizer for the test build
  g++ cmake ninja-build pkg-config ccache git lld clang libclang-rt-dev llvm
  # libraries
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
  libpoco-dev
  protobuf-compiler libprotobuf-dev
  libspdlog-dev libfmt-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libcurl4-openssl-dev zlib1g-dev libssl-dev openssl
  libqrcodegencpp-dev libtiff-dev rapidjson-dev
  # game controllers: HID reports (hidraw) and evdev gamepads
  libhidapi-dev libevdev-dev
  # the lock keys' indicator state under an X display (opened at run time)
  libx11-dev
  # desktop entries (the autostart entry) through GLib's key files
  libglib2.0-dev
  # the drag watcher: selection-owner events of the X display
  libxfixes-dev
  # the drag tests' source program: pointer input synthesized in the X server
  libxtst-dev
  # the desktop clipboard: X selections on a connection of its own, owner changes through XFixes
  libxcb1-dev libxcb-xfixes0-dev
  # audio endpoints (libpulse), and the private sound servers of the tests with their pactl:
  # PulseAudio, and PipeWire with its PulseAudio protocol and its session manager, which
  # needs a session bus of its own there
  libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon
  # the peer's pasted files served on demand: libfuse3 and its fusermount3
  fuse3 libfuse3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the log archive's tests have other zip readers check the archives
  unzip python3
  # the installer download's benchmark has curl fetch the same file as the control
  curl
  # the network list's tests set up links, addresses, routes and rules in a private network namespace
  iproute2
  # the desktop clipboard's end-to-end tests copy and paste with another X client
  xclip
  # dbus-launch: with it installed, a program on an X display with no session
  # bus could autolaunch one; the end-to-end tests check that it never does
  dbus-x11
  # fonts for text metrics, and a headless display for the run command
  fonts-dejavu-core fonts-wqy-microhei xvfb xauth
  # the Debian package and its checks (the package command and the install tests)
  dpkg-dev fakeroot file lintian desktop-file-utils util-linux
)

# The fuzz build (scripts/fuzz.sh, QUILLON_FUZZ=ON) needs nothing more than the
# test build's Clang; --fuzz is still accepted.

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
