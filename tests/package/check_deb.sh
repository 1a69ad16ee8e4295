#!/usr/bin/env bash
# The Debian package as a newcomer gets it:
#   check_deb.sh CPACK BUILD_DIR SOURCE_DIR
# makes the .deb with cpack, unpacks it into a scratch root (no dpkg database
# is touched), checks its files, runs its lyr-python --version, and runs the
# example script that reports failure reasons through lyr_python_reasons,
# which the package installs in the default common python directory.
set -euo pipefail

cpack=$1
build=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lyr_deb_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

(cd "$build" && "$cpack" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb -x "$deb" "$scratch/root"
usr=$scratch/root/usr

for file in bin/lyr-python lib/liblyr_python.so.1 lib/liblyr_python_host.so.1 \
            include/lyr/lyr_python/lyr_python_mgr.h lib/cmake/lyr_python/lyr_pythonConfig.cmake \
            lib/pkgconfig/lyr_python.pc share/lyr_python/programmer/common/python/lyr_python_reasons.py; do
    [[ -e $usr/$file ]] || fail "the package lacks /usr/$file"
done
dpkg-deb -f "$deb" Depends | grep -q libpython3.11 || fail "the package does not depend on libpython3.11"

# Only the package's own directories: the defaults below its /usr.
unset LYR_PROGRAMMER_COMMON_DIR LYR_PROGRAMMER_UNSHIPPED_DIR LYR_PROGRAMMER_BIN_DIR

version=$("$usr/bin/lyr-python" --version) || fail "lyr-python --version exited $?"
grep -q '^Python 3\.' <<<"$version" || fail "no Python version in: $version"

script=$scratch/check_signature_block.py
cp "$source/examples/scripts/check_signature_block.py" "$script"
status=0
"$usr/bin/lyr-python" "$script" top.rbf >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
[[ $status -eq 1 ]] || fail "the failing example exited $status, not 1"
expected="Error: Python script exited with status 1
Error (20354): Fail to execute file $script
Error (20353): top.rbf has no signature block
Error (20353): sign it first with: lyr-python mirel_sign --vky=KEY.vky"
[[ "$(cat "$scratch/err.txt")" == "$expected" ]] ||
    fail "the example reported:
$(cat "$scratch/err.txt")
instead of:
$expected"

# Without a listener the helper says so and does not raise.
alone=$(/usr/bin/python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import lyr_python_reasons as r; print(r.send_reasons(['x']))" \
        "$usr/share/lyr_python/programmer/common/python")
[[ $alone == False ]] || fail "send_reasons without a listener gave: $alone"

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) of the Debian package failed" >&2
    exit 1
fi
echo "Debian package: ok"
