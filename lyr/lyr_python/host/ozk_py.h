// The embedded CPython interpreter of the host.
//
// py_initialize() takes the interpreter for one call and py_finalize() gives
// it back. LYR_PYTHON_INTERPRETER chooses at each call; the isolated lifetime
// (the default on Linux) runs the call in a child of the library's worker,
// whose interpreter is resident, so this process's interpreter lives one of:
//   resident            the interpreter starts at the first call and stays
//                       up; py_finalize() resets what the call changed
//                       (sys.path, sys.argv, the environment, modules loaded
//                       from directories the call added to sys.path,
//                       __main__, atexit functions, pending errors), so the
//                       next call sees nothing of this one;
//   fresh               a real start and shut-down per call.
// Either way the interpreter never installs its own signal handlers, every
// signal disposition, environment variable and locale category the call
// changed is put back after it (call_process_state.h), PYTHON* environment
// variables are ignored, and sys.executable names the interpreter that
// matches the embedded library.
#ifndef LYR_PYTHON_HOST_OZK_PY_H
#define LYR_PYTHON_HOST_OZK_PY_H

#include "host_api.h"

#include <cstddef>

enum class PY_LIFETIME { RESIDENT, FRESH, ISOLATED };

/// The lifetime that LYR_PYTHON_INTERPRETER selects now: "isolated",
/// "resident" or "fresh"; unset or empty gives the platform's default
/// (see PY_DEFAULT_LIFETIME in ozk_py.cpp). Any other value is an internal
/// error. The interpreter in this process, whatever py_lifetime() says, is
/// resident or fresh: isolated calls never reach it.
LYR_HOST_API PY_LIFETIME py_lifetime();

/// Makes py_lifetime() give `lifetime` whatever the environment says: the
/// isolated lifetime's worker and its children run their calls resident.
LYR_HOST_API void py_force_lifetime(PY_LIFETIME lifetime);

/// Takes the interpreter (starting it when needed) and the GIL for this
/// call. A failed start-up is an internal error.
LYR_HOST_API void py_initialize();
/// Ends the call's use of the interpreter; see above.
LYR_HOST_API void py_finalize();
LYR_HOST_API bool py_is_active();

/// For a process that ends with its next call (an isolated call's child),
/// with the resident interpreter up and between calls: that call's
/// py_finalize() runs the exit functions its code registered and flushes
/// its output, and puts nothing back, neither in the interpreter nor in the
/// process.
LYR_HOST_API void py_end_with_the_call();

/// The embedded interpreter's version text, e.g. "3.11.2 (main, ...)".
/// Needs no running interpreter.
LYR_HOST_API const char* py_version();

/// Runs one statement in the namespace of __main__, which all statements of
/// one py_initialize() / py_finalize() bracket share. False when it raised
/// (the traceback is printed; SystemExit(0) counts as success).
LYR_HOST_API bool py_eval(char const* statement);

/// Runs argv[0] (.py or .pyc) as __main__ with sys.argv from the vector.
LYR_HOST_API bool py_source_with_args(int argc, char const** argv);

/// At the end of a statement or script: flushes sys.stdout and sys.stderr.
/// False when output could not be written (Python's error is printed, and
/// the unwritten bytes are dropped so that no later flush fails on them).
/// py_source_with_args does it on its own.
LYR_HOST_API bool py_flush_output();

/// Installs sys.argv from a wide-character vector without touching sys.path
/// (an empty vector gives [""]). The one place that sets the argument
/// vector; when the list cannot be made, an internal error.
LYR_HOST_API void py_set_argv(int argc, wchar_t** argv);

/// Prints a pending Python error, if any, and clears it. SystemExit is
/// printed as a line instead of ending the process.
LYR_HOST_API void py_print_pending_error();

/// Serializes whole library calls across the process's threads.
class LYR_HOST_API PY_CALL_LOCK {
public:
    PY_CALL_LOCK();
    ~PY_CALL_LOCK();
    PY_CALL_LOCK(const PY_CALL_LOCK&) = delete;
    PY_CALL_LOCK& operator=(const PY_CALL_LOCK&) = delete;
};

#endif
