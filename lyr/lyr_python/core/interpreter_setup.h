// What the interpreter is given before an operation's call, and how a
// pending Python error is shown. LYR_PYTHON_MGR's private members of the
// same names forward here.
#ifndef LYR_PYTHON_CORE_INTERPRETER_SETUP_H
#define LYR_PYTHON_CORE_INTERPRETER_SETUP_H

#include "host/py_ref.h"

#include <string>

namespace lyr_python {

/// Puts the programmer tree's python directories at the front of sys.path
/// and LYR_PYTHON_BIN_DIR into os.environ.
void setup_system_path();

/// What FIO_FILE_SYSTEM::exists says (there, and not a directory), with one
/// stat and none of the path objects around it.
bool is_script_file(const std::string& path);

/// Checks `file` (a .py or .pyc that exists), puts its directory at the front
/// of sys.path and returns its module name.
std::string setup_system_path(std::string file);

/// An operation's whole set-up: setup_system_path() when `standard`, then
/// setup_system_path(file) for a `file` the caller has just found to exist
/// (each check of the file system is a system call, and one is enough).
/// One set of steps serves both, so what the first looked up serves the
/// second.
std::string setup_call_path(bool standard, std::string file);

/// What PyImport_Import(name) gives: the module that sys.modules holds for
/// `name` once it is imported. While builtins.__import__ is the
/// interpreter's own, which is PyImport_ImportModuleLevelObject, that is
/// called directly, sparing each call PyImport_Import's look-up of builtins
/// through the import system. Needs the GIL.
PY_REF import_script_module(PyObject* name);

/// Prints the pending Python error (its traceback) and clears it.
void print_python_error();

}  // namespace lyr_python

#endif
