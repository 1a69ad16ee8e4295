// The host process's state that a call hands back as it found it: what
// Python may change while it runs, saved as the call takes the interpreter
// and put back as it gives it back. Further pieces of process state belong
// here, next to the signals, the environment and the locale.
//
// Only what the call changed is put back. The functions through which
// Python code changes signal dispositions and the environment (_signal's
// signal and siginterrupt, posix's putenv and unsetenv, which os.environ
// uses) are replaced at start-up by ones that note the host's value before
// the first change; the call's end puts back exactly those. Code that
// reaches the C library another way (ctypes, an extension module) is out of
// sight.
#ifndef LYR_PYTHON_HOST_CALL_PROCESS_STATE_H
#define LYR_PYTHON_HOST_CALL_PROCESS_STATE_H

#include "process_environment.h"
#include "py_ref.h"

#include <optional>
#include <string>
#include <vector>

namespace ozk_py {

class CALL_PROCESS_STATE {
public:
    /// Before the interpreter is taken: saves the host's state and sets up
    /// what Python needs while it runs.
    void save();
    /// Runs the interpreter's start-up, noting what it changes of the
    /// process, and watches the functions through which scripts change it.
    void start(void (*start_interpreter)());
    /// As a call takes an interpreter that was already up: the character
    /// type that Python chose at its start-up again.
    void enter_python_locale() const;
    /// As a call takes an interpreter that was already up: the variables
    /// Python's start-up set (LC_CTYPE, in a C locale) again, where the host
    /// has not set them otherwise since, so that every call sees what the
    /// first one saw, as python3's own scripts do.
    void enter_python_environment() const;
    /// As a call takes an interpreter that was already up, with the GIL:
    /// SIGINT is Python's again for the call, as at start-up.
    void enter_python_signals();
    /// Around the interpreter's shut-down, which resets signals of its own.
    /// before_shutdown() drops the interpreter's objects held here.
    void before_shutdown();
    void after_shutdown();
    /// Gives up the interpreter's objects without touching the interpreter,
    /// which is out of reach.
    void abandon();
    /// As the interpreter is given back, with the GIL still held when one is
    /// up. Returns the names of the environment variables put back: the
    /// resident interpreter's os.environ still has the call's values.
    std::vector<std::string> restore();

private:
    std::string host_locale_;
    std::string python_ctype_;
    struct STARTUP_VARIABLE {
        std::string name;
        std::optional<std::string> before;  // the host's value Python replaced
        std::string value;
    };
    std::vector<STARTUP_VARIABLE> startup_variables_;
    PY_REF set_signal_;   // the watched _signal.signal
    PY_REF int_handler_;  // _signal.default_int_handler
};

}  // namespace ozk_py

#endif
