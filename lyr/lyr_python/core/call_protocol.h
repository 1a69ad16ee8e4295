// The call protocol that every operation but the script runner follows: take
// the call lock, check the arguments, check the script, take the interpreter,
// set the argument vector and search path, import the module, look the
// function up, build the arguments, call, read the result, give everything
// back.
//
// An operation's constant shape is an OPERATION, one row of the operations'
// table; what one call brings (its arguments, its result reading) is a CALL.
#ifndef LYR_PYTHON_CORE_CALL_PROTOCOL_H
#define LYR_PYTHON_CORE_CALL_PROTOCOL_H

#include "host/py_ref.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lyr_python {

/// Where an operation's script lies.
enum class SCRIPT_ROOT {
    /// OPERATION::path_format below the common programmer directory.
    COMMON,
    /// OPERATION::path_format below the unshipped programmer directory.
    UNSHIPPED,
    /// OPERATION::path_format below the common directory, with CALL::script
    /// (the caller's script name) in its second place.
    COMMON_CALLER_NAMED,
    /// CALL::script as the caller gave it, through the default script
    /// catalogue.
    CATALOGUE,
};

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
    /// Print the Python error and the row's raise_text.
    PRINT,
};

/// The steps that only a few operations take differently. A row that leaves
/// them out gets the common protocol.
struct PROTOCOL_VARIANT {
    /// sys.argv becomes the script path followed by CALL::options.
    bool argument_vector = true;
    /// The programmer tree's directories go onto sys.path before the
    /// script's own.
    bool standard_search_path = true;
    /// The argument tuple is built between the import and the lookup.
    bool arguments_before_lookup = false;
    /// An absent script is no call at all (nothing is reported) instead of
    /// an internal error.
    bool script_may_be_absent = false;
    /// The internal error of a script path that gives no module name.
    const char* empty_module_text = "filename.size()";
    /// Printed with the function name when the lookup fails.
    const char* missing_function_text = "Fail to find function %s";
};

/// One operation's constant shape: a row of the operations' table.
struct OPERATION {
    SCRIPT_ROOT root;
    /// printf format of the script's path: the root directory, then (for
    /// COMMON_CALLER_NAMED) the caller's script name. Unused for CATALOGUE.
    const char* path_format;
    /// The function to call; null when the caller names it.
    const char* function_name;
    LISTENER listener;
    ON_RAISE on_raise;
    /// Printed after the Python error when on_raise is PRINT.
    const char* raise_text = nullptr;
    PROTOCOL_VARIANT variant = {};
};

/// What one call brings to its row: the values that differ at run time.
struct CALL {
    /// The caller's script name, for COMMON_CALLER_NAMED and CATALOGUE rows.
    std::string script;
    /// The caller's function name, for rows without one.
    std::string function_name;
    /// Texts after the script path in sys.argv.
    std::vector<std::string> options;

    /// The member's checks of its arguments: the first step, under the call
    /// lock. False ends the call there, as not returned.
    std::function<bool()> check;
    /// The operation's own last check before the interpreter starts, after
    /// the script's existence and the function name have been tested.
    std::function<void()> before_interpreter;
    /// Builds the argument tuple; an empty PY_REF calls the function
    /// without arguments. Absent: no arguments.
    std::function<PY_REF()> make_arguments;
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

/// Runs one call of `row`, holding the call lock from the argument checks to
/// the last message.
CALL_OUTCOME call_module_function(const OPERATION& row, const CALL& call);

/// The row's function name, or the caller's when the row has none.
std::string function_name_of(const OPERATION& row, const CALL& call);

/// For a row whose function returns a bytearray: the call (with a
/// read_result of its own in `call`), then the bytearray copied into a new[] buffer that the caller delete[]s (null when
/// it is empty). `out_size` is written only when the result was read; null
/// is returned for every failure.
unsigned char* call_returning_bytes(const OPERATION& row, CALL& call, std::uint32_t& out_size);

}  // namespace lyr_python

#endif
