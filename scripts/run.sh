#!/usr/bin/env bash
# Builds everything (release flavour) and starts the program against the
# stand-in local service, in a real window or under Xvfb when there is no display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
# ccache hits across clones in other folders: paths below the root count as relative.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="${QUILLON_RUN_BUILD_DIR:-$root/build/run}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

bin="$build/bin"
if [ ! -x "$bin/QuillonLiteInner" ]; then
  echo "run: every library is built; the application shell (QuillonLiteInner) does not exist yet, so there is nothing to start."
  exit 0
fi

export QUILLON_SYSROOT="${QUILLON_SYSROOT:-$HOME/.local/share/quillon-sysroot}"
if [ -x "$bin/QuillonLiteService" ]; then
  "$bin/QuillonLiteService" --install
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a "$bin/QuillonLiteInner" "$@"
fi
exec "$bin/QuillonLiteInner" "$@"
