// What the host does with a pending Python error: print it, or read a
// SystemExit as the script's end. SystemExit never reaches PyErr_Print,
// which would end the host process. py_print_pending_error() is declared in
// ozk_py.h.
#ifndef LYR_PYTHON_HOST_PYTHON_ERRORS_H
#define LYR_PYTHON_HOST_PYTHON_ERRORS_H

namespace ozk_py {

/// After code failed: whether the pending error still means success
/// (SystemExit with code None or 0). Anything else is printed and cleared.
bool report_failure();

/// Leaves out of the pending error's traceback the frames of runpy, which
/// runs a script, so that it starts at the script.
void drop_runner_frames();

/// Flushes sys.stdout or sys.stderr ("stdout", "stderr"), if there is one.
void flush_python_stream(const char* name);

/// The same, at the end of a statement or script, where output that cannot
/// be written fails the run: false after printing Python's error. The bytes
/// that could not be written are dropped, so that no later flush (the next
/// call's, the interpreter's shut-down) fails on them again.
bool flush_python_stream_at_end(const char* name);

}  // namespace ozk_py

#endif
