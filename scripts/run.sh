#!/usr/bin/env bash
# Builds everything (release flavour) and starts the program against the
# stand-in local service, in a real window or under Xvfb when there is no display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
# ccache hits across clones in other folders: paths below the root count as relative.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="${QUILLON_RUN_BUILD_DIR:-$root/build/run}"
# The program and what it runs against, nothing more: the benchmarks are a
# tree of their own (the same flags with -DQUILLON_BENCH=ON, in build/bench,
# where bench/*/*.sh look). Given every time: a tree configured before keeps
# its cached options.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

bin="$build/bin"
if [ ! -x "$bin/QuillonLiteInner" ]; then
  echo "run: every library is built; the application shell (QuillonLiteInner) does not exist yet, so there is nothing to start."
  exit 0
fi

export QUILLON_SYSROOT="${QUILLON_SYSROOT:-$HOME/.local/share/quillon-sysroot}"
# The stand-in is registered under the real service process's image name, so
# the program finds it running and the service manager starts it on request.
# It plays the peer's clipboard too: its offer (text and HTML) is what Ctrl+V
# pastes in another program once the program has connected.
peer=(--script "$root/standins/service/run_peer_clipboard.json")
if [ -x "$bin/QuillonService" ]; then
  "$bin/QuillonService" --install "${peer[@]}"
elif [ -x "$bin/QuillonLiteService" ]; then
  "$bin/QuillonLiteService" --install "${peer[@]}"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Nobody can look at a virtual display: the main window is saved once shown.
  export QUILLON_SCREENSHOT="${QUILLON_SCREENSHOT:-$build/main_window.png}"
  echo "run: no display; the main window will be saved to $QUILLON_SCREENSHOT"
  exec xvfb-run -a "$bin/QuillonLiteInner" "$@"
fi
exec "$bin/QuillonLiteInner" "$@"
