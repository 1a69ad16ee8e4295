// The internal tool hooks: the optional database script and p4 sync.
#include "core/py_values.h"
#include "operations/operation_body.h"
#include "reporting/internal_error.h"

namespace lyr_python {

using ID = OPERATION_ID;

template <>
std::string run_operation(ARGS<ID::EXECUTE_MYSQL>& args) {
    const OPERATION& row = operation(ID::EXECUTE_MYSQL);
    std::string result;
    CALL call = described_call(args);
    call.check = [&] {
        args.script_found = false;
        return true;
    };
    // Reached only when the script exists.
    call.before_interpreter = [&] { args.script_found = true; };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str_or_bytes(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}

template <>
std::string run_operation(ARGS<ID::SYNC_P4FILE>& args) {
    const OPERATION& row = operation(ID::SYNC_P4FILE);
    std::string result;
    CALL call = described_call(args);
    call.check = [&] {
        LYR_REQUIRE(!args.folder.empty(), "folder must be specified");
        LYR_REQUIRE(!args.p4source.empty(), "p4source must be specified");
        return true;
    };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}

}  // namespace lyr_python
