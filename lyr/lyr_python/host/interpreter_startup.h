// Starting CPython the way the host needs it.
#ifndef LYR_PYTHON_HOST_INTERPRETER_STARTUP_H
#define LYR_PYTHON_HOST_INTERPRETER_STARTUP_H

namespace ozk_py {

/// Starts the interpreter: no signal handlers of its own, PYTHON* variables
/// ignored, sys.executable naming the interpreter that matches the embedded
/// library, LYR_PYTHON_HOME as its home when set. A failed start is an
/// internal error, and so is every later start in the process.
void start_interpreter();

}  // namespace ozk_py

#endif
