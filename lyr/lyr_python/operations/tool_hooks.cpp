// The internal tool hooks: the optional database script and p4 sync.
#include "lyr_python_mgr.h"

#include "core/py_values.h"
#include "operations/operation_table.h"
#include "reporting/internal_error.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

// An empty result alone does not tell a missing script from one that gave no text; script_found
// does.
std::string LYR_PYTHON_MGR::execute_mysql(std::vector<std::string> arguments, bool& script_found) {
    LYR_FORWARD_ISOLATED(execute_mysql, arguments, script_found);
    const OPERATION& row = operation(OPERATION_ID::EXECUTE_MYSQL);
    std::string result;
    CALL call;
    // Empties the local vector into the call, so `arguments` must not be read after this line; the
    // forwarding above has to come first.
    call.options = std::move(arguments);
    call.check = [&] {
        // Clears whatever the caller's variable held, so that a true seen afterwards comes from
        // before_interpreter.
        script_found = false;
        return true;
    };
    // Reached only when the script exists.
    call.before_interpreter = [&] { script_found = true; };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str_or_bytes(row.function_name, value, result);
    };
    call_module_function(row, call);
    return result;
}

std::string LYR_PYTHON_MGR::sync_p4file(std::string folder, std::string p4source) {
    LYR_FORWARD_ISOLATED(sync_p4file, folder, p4source);
    const OPERATION& row = operation(OPERATION_ID::SYNC_P4FILE);
    std::string result;
    CALL call;
    call.check = [&] {
        // Both texts are required, and folder is tested first, so when both are empty the message
        // is about folder.
        LYR_REQUIRE(!folder.empty(), "folder must be specified");
        LYR_REQUIRE(!p4source.empty(), "p4source must be specified");
        return true;
    };
    call.make_arguments = [&] {
        return TUPLE_BUILDER(2, "pArgs != NULL")
            .add(make_text(folder), "pArg0 != NULL", "PyTuple_SetItem(pArgs, 0, pArg0) == 0")
            .add(make_text(p4source), "pArg1 != NULL", "PyTuple_SetItem(pArgs, 1, pArg1) == 0")
            .finish();
    };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str(row.function_name, value, result);
    };
    // The outcome is dropped: a failed check or call shows to the caller only as the text that
    // `result` holds, empty unless read_str stored something.
    call_module_function(row, call);
    return result;
}
