// What evaluation needs of the interpreter's lifetime. The lifetime itself
// (start-up, resident or fresh, the call lock, shut-down) is the part of
// ozk_py.h that interpreter_lifetime.cpp implements.
#ifndef LYR_PYTHON_HOST_INTERPRETER_LIFETIME_H
#define LYR_PYTHON_HOST_INTERPRETER_LIFETIME_H

#include "py_ref.h"

namespace ozk_py {

/// The statement compiled, or null with a Python error pending. The
/// resident interpreter keeps the few statements that every call runs
/// (search path, environment) so that they are compiled once.
PY_REF compiled_statement(const char* statement);

}  // namespace ozk_py

#endif
