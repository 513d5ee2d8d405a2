#!/usr/bin/env bash
# Builds the Debian package of the program (Release build, prefix /usr) into
# build/package/, and prints its path. Extra arguments go to cpack.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
# ccache hits across clones in other folders: paths below the root count as relative.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="${QUILLON_PACKAGE_BUILD_DIR:-$root/build/package}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB -B "$build/deb" "$@")
ls "$build"/deb/*.deb
