#!/usr/bin/env bash
# The Debian package, made by CPack from the build tree: it carries the
# program, Halcydsdk with its header and pkg-config file, the desktop entry and
# the icon, none of the stand-ins; its dependencies come from the binaries;
# lintian and desktop-file-validate pass.
#   debian_package_test.sh <build folder>
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$package.desktop" && pass "desktop-file-validate" ||
    fail "desktop-file-validate"
# Lintian's own overrides come from the package; every tag left is a failure.
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" 2>&1; then
    pass "lintian"
else
    fail "lintian:"
fi
cat "$work/lintian.txt"
finish
