#include "core/call_protocol.h"

#include "core/argument_vector.h"
#include "core/internal_error.h"
#include "core/internals.h"
#include "core/interpreter_scope.h"
#include "host/lyr_common.h"
#include "host/ozk_fio.h"
#include "host/ozk_mem.h"
#include "host/ozk_py.h"
#include "reporting/failure_reason.h"
#include "reporting/messages.h"

#include <optional>

namespace lyr_python {

namespace {

// Runs the operation's after_call on leaving the call's scope, also when a
// result reader's internal error unwinds through it.
struct AFTER_CALL {
    const MODULE_CALL& call;
    PyObject* arguments;
    ~AFTER_CALL() {
        if (call.after_call) call.after_call(arguments);
    }
};

void report_lookup_failure(const char* format, const std::string& argument) {
    LYR_PYTHON_MGR_INTERNALS::print_python_error();
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, format, argument.c_str());
}

void report_raise(const MODULE_CALL& call, const std::string& module_name) {
    switch (call.on_raise) {
    case ON_RAISE::POST_FAILURE:
        PyErr_Clear();
        post_message(new_execution_failure_msg(call.function_name, module_name));
        break;
    case ON_RAISE::LISTENER_REPORTS:
        PyErr_Clear();
        break;
    case ON_RAISE::PRINT:
        LYR_PYTHON_MGR_INTERNALS::print_python_error();
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "%s", call.call_failure_text);
        break;
    }
}

PY_REF make_arguments(const MODULE_CALL& call) {
    return call.make_arguments ? call.make_arguments() : PY_REF();
}

// Import, lookup, arguments, call and result, inside the interpreter.
CALL_OUTCOME run_function(const MODULE_CALL& call, const std::string& module_name) {
    CALL_OUTCOME outcome;
    PY_REF name = PY_REF::steal(PyUnicode_FromString(module_name.c_str()));
    if (!name) {
        report_lookup_failure("Fail to convert module name %s to PyObject", module_name);
        return outcome;
    }
    PY_REF module = PY_REF::steal(PyImport_Import(name.get()));
    if (!module) {
        report_lookup_failure("Fail to load module %s", module_name);
        return outcome;
    }
    PY_REF arguments;
    if (call.arguments_before_lookup) arguments = make_arguments(call);
    PY_REF function = PY_REF::steal(PyObject_GetAttrString(module.get(), call.function_name.c_str()));
    if (!function) {
        report_lookup_failure(call.missing_function_text, call.function_name);
        return outcome;
    }

    std::optional<REASON_LISTENER> listener;
    if (call.listener == LISTENER::AROUND_CALL) listener.emplace();
    if (!call.arguments_before_lookup) arguments = make_arguments(call);

    {
        AFTER_CALL after{call, arguments.get()};
        PY_REF result = PY_REF::steal(PyObject_CallObject(function.get(), arguments.get()));
        outcome.returned = static_cast<bool>(result);
        if (!result)
            report_raise(call, module_name);
        else
            outcome.accepted = call.read_result ? call.read_result(result.get(), arguments.get())
                                                : true;
    }
    if (listener) listener->finish(outcome.returned, call.function_name, module_name);

    // The order in which the references go: tuple first, except where the
    // tuple was built before the lookup.
    if (call.arguments_before_lookup) {
        function.reset();
        arguments.reset();
    } else {
        arguments.reset();
        function.reset();
    }
    return outcome;
}

}  // namespace

std::string script_path(const char* format, const std::string& directory) {
    std::string path;
    MEM_DETAIL::stl_raw_sprintf(&path, format, directory.c_str());
    return path;
}

std::string script_path(const char* format, const std::string& directory,
                        const std::string& name) {
    std::string path;
    MEM_DETAIL::stl_raw_sprintf(&path, format, directory.c_str(), name.c_str());
    return path;
}

void require_script(const std::string& path) {
    if (!FIO_FILE_SYSTEM::exists(path))
        LYR_INTERNAL_ERROR_WITH("Python script %s doest not exist", path.c_str());
}

CALL_OUTCOME call_module_function(const MODULE_CALL& call) {
    std::optional<REASON_LISTENER> listener;
    if (call.listener == LISTENER::AROUND_INTERPRETER) listener.emplace();
    require_script(call.script_path);
    if (call.function_name.empty()) LYR_INTERNAL_ERROR("Python function must be specified");
    if (call.before_interpreter) call.before_interpreter();

    CALL_OUTCOME outcome;
    std::string module_name;
    {
        ARGUMENT_VECTOR argv;  // freed after the interpreter is given back
        INTERPRETER_SCOPE interpreter;
        if (call.set_argument_vector) argv.install(call.script_path, call.extra_arguments);
        if (call.standard_search_path) LYR_PYTHON_MGR_INTERNALS::setup_system_path();
        module_name = LYR_PYTHON_MGR_INTERNALS::setup_system_path(call.script_path);
        if (module_name.empty()) LYR_INTERNAL_ERROR(call.empty_module_text);
        outcome = run_function(call, module_name);
    }
    if (listener) listener->finish(outcome.returned, call.function_name, module_name);
    return outcome;
}

}  // namespace lyr_python
