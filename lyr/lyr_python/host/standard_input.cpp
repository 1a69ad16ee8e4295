#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "standard_input.h"
#include "interpreter_lifetime.h"
#include "py_ref.h"

#if !defined(_WIN32)
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace ozk_py {

namespace {

constexpr const char* EXACT_STANDARD_INPUT =
    "import io, os, stat, sys\n"
    "def _exact_stdin():\n"
    "    old = sys.stdin\n"
    "    if old is None or not isinstance(old, io.TextIOWrapper) or old.fileno() != 0: return\n"
    "    mode = os.fstat(0).st_mode\n"
    "    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)): return\n"
    "    raw = io.FileIO(0, 'r', closefd=False)\n"
    "    new = io.TextIOWrapper(io.BufferedReader(raw, 1), encoding=old.encoding,\n"
    "                           errors=old.errors, line_buffering=old.line_buffering)\n"
    "    new._CHUNK_SIZE = 1\n"
    "    sys.stdin = sys.__stdin__ = new\n"
    "_exact_stdin()\n";

constexpr const char* OFFSET_OF_WHAT_WAS_READ =
    "import os, sys\n"
    "stdin = sys.__stdin__\n"
    "if stdin is not None and not stdin.closed and stdin.fileno() == 0 and stdin.seekable():\n"
    "    at = stdin.tell()\n"
    "    if at < 2 ** 63: os.lseek(0, at, os.SEEK_SET)\n";

// In a namespace of its own, so that no name reaches the script's __main__;
// a failure changes nothing and is not the script's. Compiled once per
// resident interpreter: an isolated call's process finds the code its
// worker compiled.
void run_privately(const char* statement) {
    PY_REF code = compiled_statement(statement);
    PY_REF globals = PY_REF::steal(code ? PyDict_New() : nullptr);
    if (globals && PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0) {
        PY_REF done = PY_REF::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
        if (done) return;
    }
    PyErr_Clear();
}

// The statements change something only where descriptor 0 is a pipe or a
// socket, or a file with an offset; elsewhere (a terminal, nothing) a call
// does not run them for nothing.
bool standard_input_is_a_stream() {
#if !defined(_WIN32)
    struct stat status {};
    return fstat(0, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
#else
    return true;
#endif
}

bool standard_input_has_an_offset() {
#if !defined(_WIN32)
    return lseek(0, 0, SEEK_CUR) >= 0;
#else
    return true;
#endif
}

}  // namespace

void read_standard_input_exactly() {
    if (standard_input_is_a_stream()) run_privately(EXACT_STANDARD_INPUT);
}

void leave_unread_standard_input() {
    if (standard_input_has_an_offset()) run_privately(OFFSET_OF_WHAT_WAS_READ);
}

void compile_standard_input_statements() {
    for (const char* statement : {EXACT_STANDARD_INPUT, OFFSET_OF_WHAT_WAS_READ})
        if (!compiled_statement(statement)) PyErr_Clear();
}

}  // namespace ozk_py
