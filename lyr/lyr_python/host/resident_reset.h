// The resident interpreter's reset between calls, as the host drives it.
// Its steps are the rows of the module's _END_STEPS (resident_reset.py,
// embedded at build time), in their order, and each step has one owner:
// most are the module's Python, because they work on Python's own
// structures; the few that every call has work in (the flush of what it
// printed, sys.path and sys.argv, a __main__ for the next call, the snapshot
// of sys.modules it begins with) are this side's, in C, and the module has
// no copy of them. The usual call changes little else, so this side first
// runs its check of a module step, which only looks, and runs the step's
// Python only when the check finds something to put back. The two sides are
// bound by name at the load, and a name that no longer matches is an
// internal error there. Every member needs the GIL.
#ifndef LYR_PYTHON_HOST_RESIDENT_RESET_H
#define LYR_PYTHON_HOST_RESIDENT_RESET_H

#include "host_api.h"
#include "process_environment.h"
#include "py_ref.h"

#include <memory>

namespace ozk_py {

class LYR_HOST_API RESIDENT_RESET {
public:
    RESIDENT_RESET();
    ~RESIDENT_RESET();
    /// Right after start-up, before any call. An internal error when the
    /// reset cannot be set up.
    void load();
    /// load() with another text of the module: the tests' changed ones.
    void load_from(const char* source);
    /// `changes` bring os.environ to the process environment.
    void begin_call(const ENVIRONMENT_CHANGES& changes);
    /// `environ[name] = value` as os.environ's own assignment does it, when
    /// `environ` is still the os.environ the reset took at its load, with
    /// the same dict of bytes; false, with nothing done, otherwise.
    bool set_environ_item(PyObject* environ, const char* name, PyObject* value);
    /// Undoes what the call changed in the interpreter.
    void end_call();
    /// For a call whose process ends with it (an isolated call's child):
    /// begin_call() without noting what to put back, and end_call() with
    /// only the steps a process's end needs, the call's exit functions and
    /// the flush of what it printed, in their order.
    void begin_call_ending_its_process(const ENVIRONMENT_CHANGES& changes);
    void end_call_ending_its_process();
    /// Lets the interpreter shut down from a thread other than the one it
    /// started on.
    void before_shutdown();
    /// Drops the module; the interpreter stays usable.
    void forget();
    /// Gives up the module without touching the interpreter, which is out of
    /// reach (shut down by someone else, or held by a running call).
    void abandon();

    /// What the host's steps and checks read, bound to the module at its load.
    struct VIEW;

private:
    bool begin_here();
    void bring_environ(const ENVIRONMENT_CHANGES& changes);
    void run_end_steps(bool process_ends);
    PY_REF module_;
    PY_REF environ_data_;  // os.environ's dict of bytes, when it has one
    PY_REF environ_;       // ... and os.environ itself
    PY_REF data_key_;      // "_data"
    std::unique_ptr<VIEW> view_;
};

/// For the tests, which compare the two: whether a reset loaded from now on
/// uses its fast paths (the checks, the reuse of the __main__ and of the
/// modules' snapshot the host made), or runs every module step at every call.
LYR_HOST_API void use_resident_reset_fast_paths(bool on);

}  // namespace ozk_py

#endif
