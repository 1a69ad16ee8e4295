#!/usr/bin/env bash
# The installed package as a consumer sees it:
#   check_install.sh CMAKE BUILD_DIR SOURCE_DIR CXX_COMPILER
# installs BUILD_DIR into a scratch prefix, checks the installed files and the
# library's exported symbols, builds examples/host against the prefix alone
# and runs it on the build tree's demo programmer tree.
set -euo pipefail

cmake=$1 cxx=$4
build=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lyr_package_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
failures=0
source "$(dirname "${BASH_SOURCE[0]}")/host_example.sh"

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Runs a command quietly; shows its output only when it fails.
quiet() {
    local log=$scratch/step.log
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "FAIL: $*" >&2
        exit 1
    fi
}

quiet "$cmake" --install "$build" --prefix "$prefix"

for file in include/lyr/lyr_python/lyr_python_mgr.h include/lyr/lyr_python/host/ozk_msg.h \
            lib/liblyr_python.so bin/lyr-python lib/cmake/lyr_python/lyr_pythonConfig.cmake; do
    [[ -e $prefix/$file ]] || fail "not installed: $file"
done

# Only LYR_PYTHON_MGR leaves the library.
symbols=$(nm -DC --defined-only "$prefix/lib/liblyr_python.so" | cut -d' ' -f3-)
others=$(grep -v -e '^LYR_PYTHON_MGR::' -e '^typeinfo for LYR_PYTHON_MGR$' \
         -e '^typeinfo name for LYR_PYTHON_MGR$' <<<"$symbols" || true)
[[ -z $others ]] || fail "exported besides LYR_PYTHON_MGR:"$'\n'"$others"
grep -q '^LYR_PYTHON_MGR::run_python_file(int, char const\*\*)$' <<<"$symbols" ||
    fail "LYR_PYTHON_MGR::run_python_file is not exported"

version=$("$prefix/bin/lyr-python" --version) || fail "installed lyr-python --version failed"
grep -q 'Python 3\.' <<<"$version" || fail "installed lyr-python --version: $version"

# A consumer that knows nothing but the prefix.
quiet "$cmake" -S "$source/examples/host" -B "$scratch/host" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -qx "lyr_python_DIR:PATH=$prefix/lib/cmake/lyr_python" "$scratch/host/CMakeCache.txt" ||
    fail "find_package(lyr_python) did not use the installed package"
quiet "$cmake" --build "$scratch/host"

host=$scratch/host/lyr_host_example
# ldd's whole output first: grep -q on a pipe stops reading at the first
# match, and ldd, still writing, would end by SIGPIPE and fail the pipeline.
ldd_output=$(ldd "$host") || fail "ldd $host exited with status $?"
grep -q "liblyr_python.so.* => $prefix/lib/" <<<"$ldd_output" ||
    fail "the host does not load the installed liblyr_python.so:"$'\n'"$ldd_output"

demo=$build/examples/demo
[[ -f $demo/common/python/lyr_python_common_function.pyc ]] ||
    { fail "no demo tree in $demo (target lyr_python_demo)"; exit 1; }
output=$(cd "$scratch" && LYR_PROGRAMMER_COMMON_DIR=$demo/common \
         LYR_PROGRAMMER_UNSHIPPED_DIR=$demo/unshipped "$host" 2>"$scratch/host.err") ||
    fail "the host exited with status $?"
check_host_example "$output" "$demo/common/python/demo_failing_check.py"
# The host's report took every message: none reached standard error.
if grep -q '^Error' "$scratch/host.err"; then
    fail "messages went to standard error instead of the host's report"
fi

if [[ $failures -ne 0 ]]; then
    printf '%s\n' "--- host output:" "$output" "--- host standard error:" >&2
    cat "$scratch/host.err" >&2
    exit 1
fi
echo "package: installed, consumed and run from $prefix"
