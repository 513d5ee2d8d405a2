#!/usr/bin/env bash
# The Debian package, made by CPack from the build tree: it carries the
# program, Halcydsdk with its header and pkg-config file, the desktop entry and
# the icon, none of the stand-ins; its dependencies come from the binaries;
# ldconfig runs from dpkg's trigger, not from maintainer scripts; the
# pkg-config file names no system folder; lintian and desktop-file-validate
# pass, and a package build (not the sanitizer build, whose binaries are
# instrumented instead) has no hardening tag either.
#   debian_package_test.sh <build folder>
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tools' own temporary files (lintian leaves some behind) go with it.
export TMPDIR=$work

if ! (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1); then
    cat "$work/cpack.log"
    fail "cpack -G DEB"
    finish
fi
deb=$(ls "$work"/out/*.deb)
pass "built $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for pattern in "^/usr/bin/$program\$" "/libHalcydsdk\\.so\\.1\$" "^/usr/include/halcydsdk/interfaces\\.h\$" \
    "/pkgconfig/halcydsdk\\.pc\$" "^/usr/share/applications/$package\\.desktop\$" \
    "^/usr/share/icons/hicolor/256x256/apps/$package\\.png\$" "^/usr/share/$folder/txt/client\\.json\$"; do
    grep -q "$pattern" "$work/contents" && pass "lists $pattern" || fail "does not list $pattern"
done
if grep -E "QuillonService|QuillonLiteService|QuillonServer|libstreamer" "$work/contents"; then
    fail "a stand-in is in the package"
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt5widgets5 libc6; do
    [[ "$depends" == *"$needed"* ]] && pass "depends on $needed" || fail "no dependency on $needed"
done
controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | tr '\n' ' ')
echo "control files: $controls"
[[ " $controls " == *" triggers "* ]] && pass "ldconfig runs from the trigger" || fail "no triggers file"
for script in postinst postrm; do
    [[ " $controls " != *" $script "* ]] && pass "no $script" ||
        fail "a $script: $(dpkg-deb -I "$deb" "$script" | tr '\n' ' ')"
done
dpkg-deb -x "$deb" "$work/root"
# Installed under /usr, the library and its header are in the compiler's own
# folders: pkg-config names neither (-I/usr/include would move the system
# headers ahead of a host's -isystem folders).
pc=$(find "$work/root" -name halcydsdk.pc)
pc_flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs halcydsdk)
[ "$(echo $pc_flags)" = "-lHalcydsdk" ] && pass "pkg-config: $pc_flags" || fail "pkg-config --cflags --libs: $pc_flags"
pc_libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir halcydsdk)
[ -e "$work/root$pc_libdir/libHalcydsdk.so" ] && pass "pkg-config's libdir $pc_libdir holds the library" ||
    fail "no libHalcydsdk.so in pkg-config's libdir $pc_libdir"
desktop-file-validate "$work/root/usr/share/applications/$package.desktop" && pass "desktop-file-validate" ||
    fail "desktop-file-validate"
# Lintian's own overrides come from the package; every tag left is a failure.
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" 2>&1; then
    pass "lintian"
else
    fail "lintian:"
fi
cat "$work/lintian.txt"
if grep -Eq '^QUILLON_SANITIZE:[A-Z]+=(ON|thread)$' "$build/CMakeCache.txt"; then
    echo "note: the sanitizer build's binaries are instrumented, not hardened: hardening tags are not checked here"
elif grep -q ' hardening-' "$work/lintian.txt"; then
    fail "lintian hardening tags: $(grep ' hardening-' "$work/lintian.txt" | tr '\n' ' ')"
else
    pass "no lintian hardening tag"
fi
finish
