// What evaluation needs of the interpreter's lifetime. The lifetime itself
// (start-up, resident or fresh, the call lock, shut-down) is the part of
// ozk_py.h that interpreter_lifetime.cpp implements.
#ifndef LYR_PYTHON_HOST_INTERPRETER_LIFETIME_H
#define LYR_PYTHON_HOST_INTERPRETER_LIFETIME_H

#include "host_api.h"
#include "py_ref.h"

#include <cstdint>

namespace ozk_py {

/// The statement compiled, or null with a Python error pending. The
/// resident interpreter keeps the few statements that every call runs
/// (search path, environment) so that they are compiled once.
PY_REF compiled_statement(const char* statement);

/// `environ[name] = value` for the rest of the call, done in C: where
/// `environ` is the resident interpreter's os.environ as it started, and
/// `value` a str, the process environment gets the value until the call's
/// end, and os.environ the bytes its own assignment would give it. False,
/// with nothing done, where only the assignment can do it (a fresh
/// interpreter, an os.environ that a script replaced), or on Windows.
LYR_HOST_API bool set_call_environ_item(PyObject* environ, const char* name, PyObject* value);

/// During a call in the resident interpreter, a number that stays the same
/// for as long as that interpreter lives and is never given to another: what
/// a caller keeps of the interpreter (a str it made once) is good while the
/// number is unchanged. 0 in a fresh interpreter, whose objects end with its
/// call, and outside a call.
LYR_HOST_API std::uint64_t resident_interpreter_serial();

}  // namespace ozk_py

#endif
