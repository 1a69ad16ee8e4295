// The internal tool hooks: the optional database script and p4 sync.
#include "lyr_python_mgr.h"

#include "core/call_protocol.h"
#include "core/internal_error.h"
#include "core/py_values.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_py.h"
#include "isolated/operation_codec.h"

using namespace lyr_python;

std::string LYR_PYTHON_MGR::execute_mysql(std::vector<std::string> arguments, bool& script_found) {
    LYR_FORWARD_ISOLATED(execute_mysql, arguments, script_found);
    PY_CALL_LOCK lock;
    std::string result;
    script_found = false;
    MODULE_CALL call;
    call.script_path =
        script_path("%s/mysql/mysql.pyc", LYR_COMMON::lyr_get_unshipped_programmer(true));
    // The database script is optional: without it there is simply no answer.
    if (!FIO_FILE_SYSTEM::exists(call.script_path.c_str())) return result;
    script_found = true;

    call.function_name = "mysql";
    call.extra_arguments = std::move(arguments);
    call.standard_search_path = false;
    call.empty_module_text = "mysql_file.size()";
    call.missing_function_text = "Fail to find mysql function";
    call.on_raise = ON_RAISE::PRINT;
    call.call_failure_text = "Fail to call mysql function";
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str_or_bytes(call.function_name, value, result);
    };
    call_module_function(call);
    return result;
}

std::string LYR_PYTHON_MGR::sync_p4file(std::string folder, std::string p4source) {
    LYR_FORWARD_ISOLATED(sync_p4file, folder, p4source);
    PY_CALL_LOCK lock;
    LYR_REQUIRE(!folder.empty(), "folder must be specified");
    LYR_REQUIRE(!p4source.empty(), "p4source must be specified");
    std::string result;
    MODULE_CALL call;
    call.script_path = script_path("%s/python/lyr_python_common_internal_function.pyc",
                                   LYR_COMMON::lyr_get_unshipped_programmer(true));
    call.function_name = "sync_p4file";
    call.listener = LISTENER::AROUND_CALL;
    call.make_arguments = [&] {
        return TUPLE_BUILDER(2, "pArgs != NULL")
            .add(make_text(folder), "pArg0 != NULL", "PyTuple_SetItem(pArgs, 0, pArg0) == 0")
            .add(make_text(p4source), "pArg1 != NULL", "PyTuple_SetItem(pArgs, 1, pArg1) == 0")
            .finish();
    };
    call.read_result = [&](PyObject* value, PyObject*) {
        return read_str(call.function_name, value, result);
    };
    call_module_function(call);
    return result;
}
