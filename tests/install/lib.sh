# What the install tests share: a failure list that does not stop at the first
# check, and a temporary folder removed at exit.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
# The package's names, as the install rules give them.
package=quillon-lite
program=QuillonLiteInner
folder=quillon # below share/, libexec/ and the XDG base folders
