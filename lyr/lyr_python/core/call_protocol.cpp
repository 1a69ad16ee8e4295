/*
 * Carries one operation from its table row and its call's values to a Python function and back.
 * call_module_function locks, validates and resolves the names into a CALL_SITE, run_call holds
 * the interpreter and prepares its paths, and run_function does the work on Python objects. Python
 * failures are reported where they occur and come back as a CALL_OUTCOME with `returned` false,
 * while broken preconditions raise internal errors that unwind through the scope objects. Those
 * objects release in reverse order of declaration, so the order of the locals is part of the
 * protocol.
 */
#include "core/call_protocol.h"

#include "core/argument_vector.h"
#include "core/interpreter_scope.h"
#include "core/interpreter_setup.h"
#include "core/py_values.h"
#include "core/script_catalogue.h"
#include "host/lyr_common.h"
#include "host/ozk_mem.h"
#include "host/ozk_py.h"
#include "reporting/failure_reason.h"
#include "reporting/internal_error.h"
#include "reporting/messages.h"

#include <optional>

namespace lyr_python {

namespace {

// One call of one row, with the names resolved.
struct CALL_SITE {
    // Both references are borrowed from call_module_function's parameters, so a site must not
    // outlive that call.
    const OPERATION& row;
    const CALL& call;
    std::string script_path;
    std::string function_name;
};

std::string script_path(const char* format, const std::string& directory) {
    std::string path;
    MEM_DETAIL::stl_raw_sprintf(&path, format, directory.c_str());
    return path;
}

// The format must take exactly two strings, directory first; the overload above serves formats
// that take one.
std::string script_path(const char* format, const std::string& directory,
                        const std::string& name) {
    std::string path;
    MEM_DETAIL::stl_raw_sprintf(&path, format, directory.c_str(), name.c_str());
    return path;
}

std::string locate_script(const OPERATION& row, const CALL& call) {
    switch (row.root) {
    case SCRIPT_ROOT::COMMON:
        return script_path(row.path_format, LYR_COMMON::lyr_get_common_programmer());
    case SCRIPT_ROOT::UNSHIPPED:
        return script_path(row.path_format, LYR_COMMON::lyr_get_unshipped_programmer(true));
    case SCRIPT_ROOT::COMMON_CALLER_NAMED:
        return script_path(row.path_format, LYR_COMMON::lyr_get_common_programmer(), call.script);
    case SCRIPT_ROOT::CATALOGUE:
        break;
    }
    // Only CATALOGUE rows get here, and their path_format is never read.
    return resolve_script_path(call.script);
}

// Runs the operation's after_call on leaving the call's scope, also when a
// result reader's internal error unwinds through it.
struct AFTER_CALL {
    const CALL& call;
    // Borrowed, and null for a call without arguments; the owning reference must outlive this
    // object.
    PyObject* arguments;
    ~AFTER_CALL() {
        // A destructor is implicitly noexcept, so an exception leaving after_call would end the
        // process.
        if (call.after_call) call.after_call(arguments);
    }
};

void report_lookup_failure(const char* format, const std::string& argument) {
    print_python_error();
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, format, argument.c_str());
}

// Called with the Python exception still pending. The two quiet cases clear it, because the
// listener's completion and the release of references that follow must not run with an error set.
void report_raise(const CALL_SITE& site, const std::string& module_name) {
    switch (site.row.on_raise) {
    case ON_RAISE::POST_FAILURE:
        PyErr_Clear();
        post_message(new_execution_failure_msg(site.function_name, module_name));
        break;
    case ON_RAISE::LISTENER_REPORTS:
        PyErr_Clear();
        break;
    case ON_RAISE::PRINT:
        print_python_error();
        // Passed through "%s" so that a percent sign in the row's text is printed as it stands.
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "%s", site.row.raise_text);
        break;
    }
}

PY_REF make_arguments(const CALL& call) {
    return call.make_arguments ? call.make_arguments() : PY_REF();
}

// Import, lookup, arguments, call and result, inside the interpreter.
CALL_OUTCOME run_function(const CALL_SITE& site, const std::string& module_name) {
    const PROTOCOL_VARIANT& variant = site.row.variant;
    CALL_OUTCOME outcome;
    PY_REF name = PY_REF::steal(PyUnicode_FromString(module_name.c_str()));
    if (!name) {
        report_lookup_failure("Fail to convert module name %s to PyObject", module_name);
        return outcome;
    }
    PY_REF module = import_script_module(name.get());
    if (!module) {
        report_lookup_failure("Fail to load module %s", module_name);
        return outcome;
    }
    PY_REF arguments;
    // In this order a failed lookup happens after the tuple was built, yet after_call does not run
    // for it: AFTER_CALL exists only from the call onwards.
    if (variant.arguments_before_lookup) arguments = make_arguments(site.call);
    PY_REF function =
        PY_REF::steal(PyObject_GetAttrString(module.get(), site.function_name.c_str()));
    if (!function) {
        report_lookup_failure(variant.missing_function_text, site.function_name);
        return outcome;
    }

    std::optional<REASON_LISTENER> listener;
    if (site.row.listener == LISTENER::AROUND_CALL) listener.emplace();
    if (!variant.arguments_before_lookup) arguments = make_arguments(site.call);

    {
        // Declared before `result`, so the result is released first, then after_call runs, and
        // `arguments` still holds the tuple.
        AFTER_CALL after{site.call, arguments.get()};
        PY_REF result = PY_REF::steal(PyObject_CallObject(function.get(), arguments.get()));
        // Set before the result is read: a function that returns an object its reader refuses ends
        // as returned true, accepted false.
        outcome.returned = static_cast<bool>(result);
        if (!result)
            report_raise(site, module_name);
        else
            outcome.accepted = site.call.read_result
                                   ? site.call.read_result(result.get(), arguments.get())
                                   : true;
    }
    if (listener) listener->finish(outcome.returned, site.function_name, module_name);

    // The order in which the references go: tuple first, except where the
    // tuple was built before the lookup.
    if (variant.arguments_before_lookup) {
        function.reset();
        arguments.reset();
    } else {
        // Explicit because leaving the scope would release `function` first, it being declared
        // after `arguments`.
        arguments.reset();
        function.reset();
    }
    return outcome;
}

// Everything after the argument checks, under the caller's lock.
CALL_OUTCOME run_call(const CALL_SITE& site) {
    const PROTOCOL_VARIANT& variant = site.row.variant;
    const bool script_exists = is_script_file(site.script_path);
    // Returns before a listener exists, so an optional script that is absent stays silent.
    if (variant.script_may_be_absent && !script_exists) return CALL_OUTCOME{};

    std::optional<REASON_LISTENER> listener;
    // A row holds one LISTENER value, so this listener and the one in run_function never exist
    // together.
    if (site.row.listener == LISTENER::AROUND_INTERPRETER) listener.emplace();
    if (!script_exists)
        LYR_INTERNAL_ERROR_WITH("Python script %s doest not exist", site.script_path.c_str());
    if (site.function_name.empty()) LYR_INTERNAL_ERROR("Python function must be specified");
    if (site.call.before_interpreter) site.call.before_interpreter();

    CALL_OUTCOME outcome;
    // Declared outside the block because the listener's completion needs it after the interpreter
    // is gone.
    std::string module_name;
    {
        ARGUMENT_VECTOR argv;  // freed after the interpreter is given back
        INTERPRETER_SCOPE interpreter;
        if (variant.argument_vector) argv.install(site.script_path, site.call.options);
        // The script was checked to exist above, before the interpreter
        // was taken.
        module_name = setup_call_path(variant.standard_search_path, site.script_path);
        // The module name is the file name less its extension, "report.py" giving "report", so it
        // is empty only when nothing precedes the extension.
        if (module_name.empty()) LYR_INTERNAL_ERROR(variant.empty_module_text);
        outcome = run_function(site, module_name);
    }
    // Also reached after a failed import or lookup, with `returned` false; an internal error skips
    // it.
    if (listener) listener->finish(outcome.returned, site.function_name, module_name);
    return outcome;
}

}  // namespace

std::string function_name_of(const OPERATION& row, const CALL& call) {
    return row.function_name ? std::string(row.function_name) : call.function_name;
}

CALL_OUTCOME call_module_function(const OPERATION& row, const CALL& call) {
    PY_CALL_LOCK lock;
    if (call.check && !call.check()) return CALL_OUTCOME{};
    // A name goes on as a C string: a zero byte would silently cut it.
    if (call.script.find('\0') != std::string::npos)
        LYR_INTERNAL_ERROR("Python script name cannot hold a zero byte");
    if (call.function_name.find('\0') != std::string::npos)
        LYR_INTERNAL_ERROR("Python function name cannot hold a zero byte");
    // Resolved only after the zero-byte checks, since locate_script may format the script name as
    // a C string.
    const CALL_SITE site{row, call, locate_script(row, call), function_name_of(row, call)};
    return run_call(site);
}

unsigned char* call_returning_bytes(const OPERATION& row, CALL& call, std::uint32_t& out_size) {
    BYTE_BUFFER block;
    // Replaces any reader already in `call`. The closure refers to the local `block`, so it may
    // run only until this function returns.
    call.read_result = [&](PyObject* result, PyObject* arguments) {
        return read_bytearray(function_name_of(row, call), result, block, false, arguments);
    };
    // `accepted` is set only for a returned object, so this one test covers lookup failures,
    // raises and refused results.
    if (!call_module_function(row, call).accepted) return nullptr;
    out_size = block.size;
    return block.data.release();
}

}  // namespace lyr_python
