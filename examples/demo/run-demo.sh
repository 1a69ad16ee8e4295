#!/usr/bin/env bash
# Runs the built lyr-python on the demo programmer tree:
#   examples/demo/run-demo.sh [BUILD_DIR]        (default: build)
# Shows each command, what it printed and its exit status. Exits 0 when every
# command ended as expected, the failing demo script included, and the
# failing script's report holds the lines the README shows, its two failure
# reasons among them.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build}
build=$(cd "$build" 2>/dev/null && pwd) || {
    echo "run-demo: no build directory ${1:-$repo/build}; configure and build first" >&2
    exit 2
}

# Bring the command and the build tree's copy of the demo up to date.
cmake --build "$build" --target lyr-python lyr_python_demo >/dev/null || {
    echo "run-demo: building lyr-python and the demo tree in $build failed" >&2
    exit 2
}

export LYR_PROGRAMMER_COMMON_DIR=$build/examples/demo/common
export LYR_PROGRAMMER_UNSHIPPED_DIR=$build/examples/demo/unshipped
lyr_python=$build/lyr-python
cd "$build/examples/demo" || {
    echo "run-demo: no demo tree in $build/examples/demo" >&2
    exit 2
}

# Shell-quotes an argument for display only.
shown() {
    if [[ $1 =~ ^[A-Za-z0-9_./=:,+-]+$ ]]; then
        printf ' %s' "$1"
    else
        printf " '%s'" "${1//\'/\'\\\'\'}"
    fi
}

unexpected=0
output=$(mktemp)
trap 'rm -f "$output"' EXIT
run() {
    local expected=$1
    shift
    printf '\n$ lyr-python'
    for argument in "$@"; do shown "$argument"; done
    printf '\n'
    # Standard error joins standard output here so that each command's
    # reports stay with it in a log.
    "$lyr_python" "$@" >"$output" 2>&1
    local status=$?
    cat "$output"
    if [[ $status -eq $expected ]]; then
        echo "-> exit status $status"
    else
        echo "-> exit status $status (expected $expected)"
        unexpected=1
    fi
}

echo "LYR_PROGRAMMER_COMMON_DIR=$LYR_PROGRAMMER_COMMON_DIR"
echo "LYR_PROGRAMMER_UNSHIPPED_DIR=$LYR_PROGRAMMER_UNSHIPPED_DIR"

# A statement in command mode.
run 0 -c 'import sys; print("hello from Python", sys.version.split()[0])'
# A default script name of the catalogue: common/python/mirel_sign.py.
run 0 mirel_sign --vky=demo_key.vky --pem=demo_cert.pem
# A script that sends two failure reasons and raises: the failure is
# reported, then each reason, and the command exits 1.
run 1 common/python/demo_failing_check.py top.rbf
# Its report, as the README shows it: the failure, then each reason.
reported=$(grep '^Error (' "$output")
promised="Error (20354): Fail to execute file common/python/demo_failing_check.py
Error (20353): Bitstream top.rbf has no signature block
Error (20353): Key file was not given (use --vky=FILE)"
if [[ $reported != "$promised" ]]; then
    echo
    echo "run-demo: the failing script's report is not the one the README shows." >&2
    echo "run-demo: expected:" >&2
    printf '%s\n' "$promised" | sed 's/^/    /' >&2
    echo "run-demo: got:" >&2
    printf '%s\n' "${reported:-(no Error lines)}" | sed 's/^/    /' >&2
    if grep -q '^Warning: ' "$output"; then
        echo "run-demo: the library said why:" >&2
        grep '^Warning: ' "$output" | sed 's/^/    /' >&2
    else
        echo "run-demo: the reasons the script sent over 127.0.0.1:57343 did not arrive;" \
             "is another program holding that port?" >&2
    fi
    unexpected=1
fi

echo
if [[ $unexpected -ne 0 ]]; then
    echo "run-demo: a command did not end as expected" >&2
    exit 1
fi
echo "run-demo: every command ended as expected"
