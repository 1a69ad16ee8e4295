# Sourced by check_install.sh and check_deb.sh: what examples/host must print
# on the demo programmer tree.
#   check_host_example OUTPUT FAILING_SCRIPT      (calls fail MESSAGE per fault)
check_host_example() {
    local output=$1 failing=$2 line
    local expected=(
        'query_opn_enum(7) = "DEMO-S10-F45"'
        'query_opn_name("DEMO-A10-F27") = 2'
        'hello from the embedded Python'
        'run_python_file(-c ...) = true'
        "host report: 20354 Fail to execute file $failing"
        'host report: 20353 Bitstream top.rbf has no signature block'
        'host report: 20353 Key file was not given (use --vky=FILE)'
        'run_python_file(demo_failing_check.py) = false'
        'get_vek_root_key("") threw: No VEK file is specified'
        'query_opn_enum(1) = "DEMO-A10-F23"'
    )
    for line in "${expected[@]}"; do
        grep -qxF -- "$line" <<<"$output" || fail "host output lacks: $line"
    done
    grep -qx 'get_username("demo") = ".* (demo)"' <<<"$output" || fail "host output lacks get_username"
}
