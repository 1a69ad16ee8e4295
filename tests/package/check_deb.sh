#!/usr/bin/env bash
# The Debian package as a user gets it.
#   check_deb.sh CPACK BUILD_DIR SOURCE_DIR
#       (ctest) makes the .deb with cpack, checks its files and dependencies,
#       unpacks it into a scratch root (no dpkg database is touched) and checks
#       that root's usr/ as an install prefix: lyr-python and the example
#       script that reports reasons through lyr_python_reasons, then
#       examples/host built against it and run on the default programmer
#       directories, also when it is loaded through a linked library
#       directory (as Debian's /lib is a link to /usr/lib).
#   check_deb.sh --installed
#       in a root where only the package was installed (with apt): the same
#       checks of /usr/bin/lyr-python.
#   check_deb.sh --consumer
#       there, once cmake and g++ are installed too: examples/host built
#       against the installed package with no path given, run on the default
#       programmer directories. tools/check-fresh-machine runs both.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lyr_deb_XXXXXX")
added=()  # demo files put into a default directory, removed at the end
trap 'rm -rf "$scratch" "${added[@]}"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
source "$source_dir/tests/package/host_example.sh"

# Only the package's own directories: the defaults below its prefix.
unset LYR_PROGRAMMER_COMMON_DIR LYR_PROGRAMMER_UNSHIPPED_DIR LYR_PROGRAMMER_BIN_DIR

cmake=cmake
python_xy=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# check_files USR: what the package must hold below USR.
check_files() {
    local usr=$1 file
    for file in bin/lyr-python lib/liblyr_python.so.1 lib/liblyr_python_host.so.1 \
                include/lyr/lyr_python/lyr_python_mgr.h lib/cmake/lyr_python/lyr_pythonConfig.cmake \
                lib/pkgconfig/lyr_python.pc share/lyr_python/programmer/common/python/lyr_python_reasons.py; do
        [[ -e $usr/$file ]] || fail "the package lacks /usr/$file"
    done
}

# check_depends DEPENDS: the run-time needs of the package, as dpkg sees them.
check_depends() {
    local depends=$1 needed
    # libpython from dpkg-shlibdeps (the debug build's links the debug
    # library); python3 of the same version, because sys.executable is
    # /usr/bin/python3; fmt and the C++ runtime from dpkg-shlibdeps as well.
    for needed in "libpython$python_xy" "python3 (>= $python_xy~)" libstdc++6 libfmt; do
        [[ ", $depends" == *", $needed"* ]] || fail "Depends lacks $needed: $depends"
    done
}

# check_command USR: lyr-python and the installed helper module.
check_command() {
    local usr=$1 version status=0 script=$scratch/check_signature_block.py
    version=$("$usr/bin/lyr-python" --version) || fail "lyr-python --version exited $?"
    grep -q "^Python $python_xy\." <<<"$version" || fail "no Python $python_xy in: $version"

    cp "$source_dir/examples/scripts/check_signature_block.py" "$script"
    "$usr/bin/lyr-python" "$script" top.rbf >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
    [[ $status -eq 1 ]] || fail "the failing example exited $status, not 1"
    local expected="Error: Python script exited with status 1
Error (20354): Fail to execute file $script
Error (20353): top.rbf has no signature block
Error (20353): sign it first with: lyr-python mirel_sign --vky=KEY.vky"
    [[ "$(cat "$scratch/err.txt")" == "$expected" ]] ||
        fail "the example reported:
$(cat "$scratch/err.txt")
instead of:
$expected"

    # Without a listener the helper says so and does not raise.
    local alone
    alone=$(/usr/bin/python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import lyr_python_reasons as r; print(r.send_reasons(['x']))" \
            "$usr/share/lyr_python/programmer/common/python")
    [[ $alone == False ]] || fail "send_reasons without a listener gave: $alone"
}

# add_demo_scripts USR: the demo's scripts in the default common directory,
# its common function compiled by the interpreter the library embeds.
add_demo_scripts() {
    local python_dir=$1/share/lyr_python/programmer/common/python
    local demo=$source_dir/examples/demo/common/python
    cp "$demo/demo_failing_check.py" "$python_dir/"
    added+=("$python_dir/demo_failing_check.py" "$python_dir/lyr_python_common_function.pyc")
    /usr/bin/python3 -c "import py_compile, sys; py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)" \
        "$demo/lyr_python_common_function.py" "$python_dir/lyr_python_common_function.pyc"
}

# build_host NAME [CMAKE ARGUMENTS...]: examples/host, built against the package.
build_host() {
    local name=$1
    shift
    if ! { "$cmake" -S "$source_dir/examples/host" -B "$scratch/$name" -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "$@" &&
           "$cmake" --build "$scratch/$name"; } >"$scratch/$name.log" 2>&1; then
        cat "$scratch/$name.log" >&2
        fail "building examples/host against the package"
        return 1
    fi
}

# run_host HOST USR [ENV...]: the host on the default directories below USR.
run_host() {
    local host=$1 usr=$2 output
    shift 2
    output=$(cd "$scratch" && env "$@" "$host" 2>"$scratch/host.err") ||
        fail "the host exited with status $?"
    check_host_example "$output" "$usr/share/lyr_python/programmer/common/python/demo_failing_check.py"
    if [[ $failures -ne 0 ]]; then
        printf '%s\n' "--- host output:" "$output" "--- host standard error:" >&2
        cat "$scratch/host.err" >&2
    fi
}

finish() {
    if [[ $failures -ne 0 ]]; then
        echo "$failures check(s) of the Debian package failed" >&2
        exit 1
    fi
    echo "Debian package: ok ($1)"
}

case ${1:-} in
--installed)
    check_files /usr
    check_depends "$(dpkg-query -W -f='${Depends}' lyr-python)"
    check_command /usr
    finish "installed alone"
    ;;
--consumer)
    add_demo_scripts /usr
    build_host host
    grep -qx "lyr_python_DIR:PATH=/usr/lib/cmake/lyr_python" "$scratch/host/CMakeCache.txt" ||
        fail "find_package(lyr_python) did not use the installed package"
    run_host "$scratch/host/lyr_host_example" /usr
    finish "an outside CMake project on the default directories"
    ;;
*)
    [[ $# -eq 3 ]] || { echo "usage: check_deb.sh CPACK BUILD_DIR SOURCE_DIR | --installed | --consumer" >&2; exit 2; }
    cpack=$1 build=$(cd "$2" && pwd) cmake=$(dirname "$1")/cmake
    (cd "$build" && "$cpack" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
        { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
    deb=$(ls "$scratch"/out/*.deb)
    dpkg-deb -x "$deb" "$scratch/root"
    usr=$scratch/root/usr
    check_files "$usr"
    check_depends "$(dpkg-deb -f "$deb" Depends)"
    check_command "$usr"

    add_demo_scripts "$usr"
    build_host host -DCMAKE_PREFIX_PATH="$usr"
    host=$scratch/host/lyr_host_example
    run_host "$host" "$usr"
    # Loaded through a link to its directory, the library still finds the
    # default directories below its real prefix, not below the link's parent.
    ln -s usr/lib "$scratch/root/lib"
    # Not grep in the pipeline: a host without the line would end the script
    # under errexit before it says what the loader took.
    ldd_output=$(LD_LIBRARY_PATH=$scratch/root/lib ldd "$host") || fail "ldd $host exited with status $?"
    ldd_line=$(grep 'liblyr_python_host\.so' <<<"$ldd_output" || true)
    [[ $ldd_line == *"=> $scratch/root/lib/liblyr_python_host.so"* ]] ||
        fail "the loader did not take the library through the link: $ldd_line"
    run_host "$host" "$usr" LD_LIBRARY_PATH="$scratch/root/lib"
    finish "unpacked into a scratch root"
    ;;
esac
