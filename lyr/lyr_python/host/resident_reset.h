// The resident interpreter's reset between calls, as the host drives it.
// The work itself is Python (resident_reset.py, embedded at build time),
// because it works on Python's own structures; this side loads it and calls
// it. Every member needs the GIL.
#ifndef LYR_PYTHON_HOST_RESIDENT_RESET_H
#define LYR_PYTHON_HOST_RESIDENT_RESET_H

#include "process_environment.h"
#include "py_ref.h"

namespace ozk_py {

class RESIDENT_RESET {
public:
    /// Right after start-up, before any call. An internal error when the
    /// reset cannot be set up.
    void load();
    /// `changes` bring os.environ to the process environment.
    void begin_call(const ENVIRONMENT_CHANGES& changes);
    /// Undoes what the call changed in the interpreter.
    void end_call();
    /// Lets the interpreter shut down from a thread other than the one it
    /// started on.
    void before_shutdown();
    /// Drops the module; the interpreter stays usable.
    void forget() {
        begin_.reset();
        end_.reset();
        environ_data_.reset();
        module_.reset();
    }
    /// Gives up the module without touching the interpreter, which is out of
    /// reach (shut down by someone else, or held by a running call).
    void abandon() {
        begin_.release();
        end_.release();
        environ_data_.release();
        module_.release();
    }

private:
    PY_REF module_;
    PY_REF begin_;         // the module's begin_call
    PY_REF end_;           // ... and end_call
    PY_REF environ_data_;  // os.environ's dict of bytes, when it has one
};

}  // namespace ozk_py

#endif
