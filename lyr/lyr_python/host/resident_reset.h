// The resident interpreter's reset between calls, as the host drives it.
// The work itself is Python (resident_reset.py, embedded at build time),
// because it works on Python's own structures; this side loads it and calls
// it. The usual call changes little, so this side first checks each step's
// objects against the module's own references, in C, and runs a step's
// Python only when its check finds something to put back. Every member
// needs the GIL.
#ifndef LYR_PYTHON_HOST_RESIDENT_RESET_H
#define LYR_PYTHON_HOST_RESIDENT_RESET_H

#include "process_environment.h"
#include "py_ref.h"

#include <memory>

namespace ozk_py {

class RESIDENT_RESET {
public:
    RESIDENT_RESET();
    ~RESIDENT_RESET();
    /// Right after start-up, before any call. An internal error when the
    /// reset cannot be set up.
    void load();
    /// `changes` bring os.environ to the process environment.
    void begin_call(const ENVIRONMENT_CHANGES& changes);
    /// `environ[name] = value` as os.environ's own assignment does it, when
    /// `environ` is still the os.environ the reset took at its load, with
    /// the same dict of bytes; false, with nothing done, otherwise.
    bool set_environ_item(PyObject* environ, const char* name, PyObject* value);
    /// Undoes what the call changed in the interpreter.
    void end_call();
    /// Lets the interpreter shut down from a thread other than the one it
    /// started on.
    void before_shutdown();
    /// Drops the module; the interpreter stays usable.
    void forget();
    /// Gives up the module without touching the interpreter, which is out of
    /// reach (shut down by someone else, or held by a running call).
    void abandon();

    /// What the checks read, taken from the module at its load; none when
    /// the module is not as they expect, and every step then runs as Python.
    struct VIEW;

private:
    bool begin_here();
    PY_REF module_;
    PY_REF begin_;         // the module's begin_call
    PY_REF end_;           // ... and end_call
    PY_REF environ_data_;  // os.environ's dict of bytes, when it has one
    PY_REF environ_;       // ... and os.environ itself
    PY_REF data_key_;      // "_data"
    std::unique_ptr<VIEW> view_;
};

}  // namespace ozk_py

#endif
