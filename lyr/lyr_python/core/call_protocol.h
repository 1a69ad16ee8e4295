// The module function call protocol that every operation but the script
// runner follows: check the script, take the interpreter, set the argument
// vector and search path, import the module, look the function up, build the
// arguments, call, read the result, give everything back. An operation states
// only what differs, as the values of a MODULE_CALL.
#ifndef LYR_PYTHON_CORE_CALL_PROTOCOL_H
#define LYR_PYTHON_CORE_CALL_PROTOCOL_H

#include "host/py_ref.h"

#include <functional>
#include <string>
#include <vector>

namespace lyr_python {

/// When the failure-reason listener runs.
enum class LISTENER {
    NONE,
    /// From before the script's existence test until after the interpreter
    /// is given back and the argument vector freed; lookup failures post the
    /// execution-failure message too.
    AROUND_INTERPRETER,
    /// From after the function lookup until the result has been read,
    /// before the interpreter is given back.
    AROUND_CALL,
};

/// What happens when the function raises.
enum class ON_RAISE {
    /// Post the execution-failure message; the Python error is not printed.
    POST_FAILURE,
    /// Leave it to the listener's completion; the Python error is not printed.
    LISTENER_REPORTS,
    /// Print the Python error and `call_failure_text`.
    PRINT,
};

struct MODULE_CALL {
    std::string script_path;
    std::string function_name;

    bool set_argument_vector = true;
    std::vector<std::string> extra_arguments;
    bool standard_search_path = true;
    const char* empty_module_text = "filename.size()";
    /// Printed with the function name when the lookup fails.
    const char* missing_function_text = "Fail to find function %s";

    /// The operation's own last check before the interpreter starts, after
    /// the script's existence and the function name have been tested.
    std::function<void()> before_interpreter;

    LISTENER listener = LISTENER::NONE;
    ON_RAISE on_raise = ON_RAISE::LISTENER_REPORTS;
    const char* call_failure_text = nullptr;

    /// Builds the argument tuple; an empty PY_REF calls the function
    /// without arguments. Absent: no arguments.
    std::function<PY_REF()> make_arguments;
    bool arguments_before_lookup = false;

    /// Reads the result into the operation's outputs; false when it could not
    /// be read (the call then returns the failure value). Absent: any result
    /// is accepted unread.
    std::function<bool(PyObject* result, PyObject* arguments)> read_result;
    /// Runs after the call on every path, also while unwinding, before the
    /// arguments are released.
    std::function<void(PyObject* arguments)> after_call;
};

struct CALL_OUTCOME {
    /// The function was called and returned an object.
    bool returned = false;
    /// ...and read_result accepted it.
    bool accepted = false;
};

CALL_OUTCOME call_module_function(const MODULE_CALL& call);

/// Builds a script path from a printf-style format and directory (and name).
std::string script_path(const char* format, const std::string& directory);
std::string script_path(const char* format, const std::string& directory,
                        const std::string& name);

/// "Python script %s doest not exist" unless `path` names a file.
void require_script(const std::string& path);

}  // namespace lyr_python

#endif
