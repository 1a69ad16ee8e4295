#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_errors.h"

#include "lyr_common.h"
#include "ozk_py.h"
#include "py_ref.h"

#include <climits>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ozk_py {

namespace {

// The pending error, taken out of the interpreter and owned.
struct FETCHED_ERROR {
    PY_REF type, value, traceback;

    enum FORM { AS_RAISED, NORMALIZED };
    // NORMALIZED: with an exception instance for its value, as Python code
    // sees it.
    static FETCHED_ERROR fetch(FORM form) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (form == NORMALIZED) PyErr_NormalizeException(&type, &value, &traceback);
        return {PY_REF::steal(type), PY_REF::steal(value), PY_REF::steal(traceback)};
    }
    // Makes it the pending error again (PyErr_Restore steals all three).
    void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

// A script that cannot even say how it ended has not ended well.
bool unreadable_exit_code() {
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0,
                              "Python script exited with a status that cannot be read");
    return false;
}

bool exit_code_means_success(PyObject* code) {
    if (code == Py_None) return true;
    if (PyLong_Check(code)) {
        const long number = PyLong_AsLong(code);
        PyErr_Clear();
        if (number == 0) return true;
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python script exited with status %ld", number);
        return false;
    }
    PY_REF text = PY_REF::steal(PyObject_Str(code));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    if (!utf8) return unreadable_exit_code();
    LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python script exited: %s", utf8);
    return false;
}

// Returns whether the pending SystemExit means success (code None or 0).
bool consume_system_exit() {
    FETCHED_ERROR error = FETCHED_ERROR::fetch(FETCHED_ERROR::NORMALIZED);
    if (!error.value) return true;  // a bare SystemExit class: code None
    PY_REF code = PY_REF::steal(PyObject_GetAttrString(error.value.get(), "code"));
    PyErr_Clear();
    return code ? exit_code_means_success(code.get()) : unreadable_exit_code();
}

// Whether a traceback entry is a frame of runpy. Its code is runpy's own
// module, frozen ("<frozen runpy>") or, where frozen modules are off (a debug
// CPython), read from runpy.py: the module's name tells both.
bool is_runner_frame(PyObject* entry) {
    PY_REF frame = PY_REF::steal(PyObject_GetAttrString(entry, "tb_frame"));
    PY_REF globals = PY_REF::steal(frame ? PyObject_GetAttrString(frame.get(), "f_globals") : nullptr);
    PyErr_Clear();
    if (!globals || !PyDict_Check(globals.get())) return false;
    PY_REF name = PY_REF::borrow(PyDict_GetItemString(globals.get(), "__name__"));
    const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    PyErr_Clear();
    return text && std::strcmp(text, "runpy") == 0;
}

// The first entry of the chain that is not runpy's, or its last entry.
PyObject* first_script_entry(PyObject* traceback) {
    PyObject* first = traceback;  // borrowed: kept alive by the chain
    while (first && first != Py_None && is_runner_frame(first)) {
        PY_REF next = PY_REF::steal(PyObject_GetAttrString(first, "tb_next"));
        PyErr_Clear();
        if (!next || next.get() == Py_None) break;
        first = next.get();
    }
    return first;
}

// PyErr_Print() without its exit: a sys.excepthook that raises SystemExit
// would make PyErr_Print() end the host. A hook that raises anything is
// reported as Python reports it, followed by the original error.
void print_through_excepthook() {
    FETCHED_ERROR error = FETCHED_ERROR::fetch(FETCHED_ERROR::NORMALIZED);
    if (!error.type) return;
    if (!error.traceback) error.traceback = PY_REF::borrow(Py_None);
    if (error.value) PyException_SetTraceback(error.value.get(), error.traceback.get());
    PyObject* value = error.value ? error.value.get() : Py_None;
    PySys_SetObject("last_type", error.type.get());
    PySys_SetObject("last_value", value);
    PySys_SetObject("last_traceback", error.traceback.get());
    PyErr_Clear();  // the hook must not be called with an error pending
    PY_REF hook = PY_REF::borrow(PySys_GetObject("excepthook"));
    if (!hook) {
        PySys_WriteStderr("sys.excepthook is missing\n");
        PyErr_Display(error.type.get(), value, error.traceback.get());
        return;
    }
    PY_REF result = PY_REF::steal(PyObject_CallFunctionObjArgs(
        hook.get(), error.type.get(), value, error.traceback.get(), nullptr));
    if (result) return;
    FETCHED_ERROR hook_error = FETCHED_ERROR::fetch(FETCHED_ERROR::NORMALIZED);
    std::fflush(stdout);
    PySys_WriteStderr("Error in sys.excepthook:\n");
    if (hook_error.type)  // a hook written in C may fail without an error
        PyErr_Display(hook_error.type.get(), hook_error.value ? hook_error.value.get() : Py_None,
                      hook_error.traceback ? hook_error.traceback.get() : Py_None);
    PySys_WriteStderr("\nOriginal exception was:\n");
    PyErr_Display(error.type.get(), value, error.traceback.get());
}

}  // namespace

bool report_failure() {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) return consume_system_exit();
    py_print_pending_error();
    return false;
}

void drop_runner_frames() {
    FETCHED_ERROR error = FETCHED_ERROR::fetch(FETCHED_ERROR::NORMALIZED);
    PyObject* first = first_script_entry(error.traceback.get());
    if (first != error.traceback.get()) {
        error.traceback = PY_REF::borrow(first);
        if (error.value) PyException_SetTraceback(error.value.get(), error.traceback.get());
    }
    error.restore();
}

void flush_python_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return;
    PY_REF result = PY_REF::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!result) PyErr_Clear();
}

namespace {

// Lets a stream's buffer go without writing it where it was meant to go: one
// more flush, with the stream's descriptor pointing at the null device for
// the moment it takes.
void drop_unwritten_output(PyObject* stream) {
#if !defined(_WIN32)
    PY_REF number = PY_REF::steal(PyObject_CallMethod(stream, "fileno", nullptr));
    const long fd = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : -1;
    PyErr_Clear();
    if (fd < 0 || fd > INT_MAX) return;
    const int target = static_cast<int>(fd);
    // The stream may name any of the host's descriptors: it gets back its
    // file and its close-on-exec flag, which dup2() would clear.
    const int flags = fcntl(target, F_GETFD);
    const int saved = fcntl(target, F_DUPFD_CLOEXEC, 3);
    const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (flags >= 0 && saved >= 0 && null_device >= 0 && dup2(null_device, target) >= 0) {
        PY_REF result = PY_REF::steal(PyObject_CallMethod(stream, "flush", nullptr));
        PyErr_Clear();
        if (dup2(saved, target) >= 0) fcntl(target, F_SETFD, flags);
    }
    if (null_device >= 0) close(null_device);
    if (saved >= 0) close(saved);
#else
    (void)stream;
#endif
}

// A stream the script closed has nothing left to write; python3 leaves it
// alone at exit too.
bool stream_is_closed(PyObject* stream) {
    PY_REF closed = PY_REF::steal(PyObject_GetAttrString(stream, "closed"));
    const int answer = closed ? PyObject_IsTrue(closed.get()) : 0;
    PyErr_Clear();
    return answer > 0;
}

}  // namespace

bool flush_python_stream_at_end(const char* name) {
    PY_REF stream = PY_REF::borrow(PySys_GetObject(name));
    if (!stream || stream.get() == Py_None || stream_is_closed(stream.get())) return true;
    PY_REF result = PY_REF::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
    if (result) return true;
    py_print_pending_error();
    drop_unwritten_output(stream.get());
    return false;
}

}  // namespace ozk_py

void py_print_pending_error() {
    using ozk_py::FETCHED_ERROR;
    if (!PyErr_Occurred()) return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        FETCHED_ERROR dropped = FETCHED_ERROR::fetch(FETCHED_ERROR::AS_RAISED);
        LYR_COMMON_MSG::print_msg(LYR_MSG_ERROR, 0, "Python code raised SystemExit");
        return;
    }
    // What the script printed comes before its traceback; the flush must not
    // run with the error pending.
    FETCHED_ERROR error = FETCHED_ERROR::fetch(FETCHED_ERROR::AS_RAISED);
    ozk_py::flush_python_stream("stdout");
    error.restore();
    ozk_py::print_through_excepthook();
    ozk_py::flush_python_stream("stderr");
}
