#!/usr/bin/env bash
# Builds the Debian package of the program (Release build, prefix /usr, with
# Debian's hardening flags) into build/package/, and prints its path.
#   scripts/package.sh [-j N | --jobs N] [cpack arguments...]
# -j/--jobs: parallel compile jobs (default: every core). Other arguments go
# to cpack.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
cpack_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    -j | --jobs)
        [ $# -ge 2 ] || { echo "package.sh: $1 needs a number" >&2; exit 2; }
        jobs=$2
        shift 2 ;;
    -j* | --jobs=*)
        jobs=${1#--jobs=}
        jobs=${jobs#-j}
        shift ;;
    *)
        cpack_args+=("$1")
        shift ;;
    esac
done
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "package.sh: the job count must be a positive number, not '$jobs'" >&2
    exit 2
fi
bash "$root/scripts/setup.sh"
# ccache hits across clones in other folders: paths below the root count as relative.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# Debian's hardening, as a Debian package build gets it (hardening=+all adds
# the immediate binding of -z now to the defaults): stack protector, format
# checks, fortified libc calls, read-only relocations. The build type gives
# the optimisation and CPack strips the binaries, so dpkg's -g and -O2 are
# left out. Run from the root so its -ffile-prefix-map maps the sources to ".".
flags() {
    (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP="-g -O2" \
        DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$1")
}
cppflags="$(flags CPPFLAGS)"
cflags="$(flags CFLAGS) $cppflags"
cxxflags="$(flags CXXFLAGS) $cppflags"
ldflags="$(flags LDFLAGS)"

build="${QUILLON_PACKAGE_BUILD_DIR:-$root/build/package}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$jobs"
(cd "$build" && cpack -G DEB -B "$build/deb" "${cpack_args[@]}")
ls "$build"/deb/*.deb
