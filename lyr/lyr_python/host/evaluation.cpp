// Evaluation in the interpreter a call holds: single statements, whole
// scripts, and the argument vector they see.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ozk_py.h"

#include "interpreter_lifetime.h"
#include "ozk_py_internal_error.h"
#include "py_ref.h"
#include "python_errors.h"

#include <memory>
#include <vector>

namespace ozk_py {

namespace {

// Wide texts that the interpreter's allocator made.
using WIDE_TEXT = std::unique_ptr<wchar_t, void (*)(void*)>;

// The arguments decoded as the interpreter decodes its command line; false
// when one cannot be.
bool decode_arguments(int argc, char const** argv, std::vector<WIDE_TEXT>& owned,
                      std::vector<wchar_t*>& wide) {
    for (int i = 0; i < argc; ++i) {
        wchar_t* text = Py_DecodeLocale(argv[i] ? argv[i] : "", nullptr);
        if (!text) return false;
        owned.emplace_back(text, PyMem_RawFree);
        wide.push_back(text);
    }
    return true;
}

// runpy.run_path(path, run_name="__main__"): the result, or null with the
// script's error pending.
PY_REF run_as_main(const char* path) {
    PY_REF runpy = PY_REF::steal(PyImport_ImportModule("runpy"));
    PY_REF file = PY_REF::steal(runpy ? PyUnicode_DecodeFSDefault(path) : nullptr);
    PY_REF run_path = PY_REF::steal(file ? PyObject_GetAttrString(runpy.get(), "run_path") : nullptr);
    PY_REF args = PY_REF::steal(run_path ? PyTuple_Pack(1, file.get()) : nullptr);
    PY_REF kwargs =
        PY_REF::steal(args ? Py_BuildValue("{s:s}", "run_name", "__main__") : nullptr);
    return PY_REF::steal(kwargs ? PyObject_Call(run_path.get(), args.get(), kwargs.get()) : nullptr);
}

// sys.argv as a list of the wide texts; an empty vector still gives
// sys.argv[0], as the interpreter's own command line always does.
PY_REF argument_list(int argc, wchar_t** argv) {
    wchar_t empty[] = L"";
    wchar_t* only_empty[] = {empty};
    if (argc < 1 || !argv) {
        argc = 1;
        argv = only_empty;
    }
    PY_REF list = PY_REF::steal(PyList_New(argc));
    for (int i = 0; list && i < argc; ++i) {
        PY_REF item = PY_REF::steal(PyUnicode_FromWideChar(argv[i], -1));
        if (!item) return PY_REF();
        PyList_SET_ITEM(list.get(), i, item.release());  // steals it
    }
    return list;
}

}  // namespace

}  // namespace ozk_py

bool py_eval(char const* statement) {
    if (!statement) return false;
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main) return ozk_py::report_failure();
    PyObject* globals = PyModule_GetDict(main);  // borrowed
    PY_REF code = ozk_py::compiled_statement(statement);
    PY_REF result = PY_REF::steal(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
    return result ? true : ozk_py::report_failure();
}

void py_set_argv(int argc, wchar_t** argv) {
    PY_REF list = ozk_py::argument_list(argc, argv);
    if (!list || PySys_SetObject("argv", list.get()) != 0) {
        py_print_pending_error();
        ozk_py::internal_error("sys.argv could not be set", __LINE__);
    }
}

bool py_source_with_args(int argc, char const** argv) {
    if (argc <= 0 || !argv || !argv[0]) return false;
    std::vector<ozk_py::WIDE_TEXT> owned;
    std::vector<wchar_t*> wide;
    if (!ozk_py::decode_arguments(argc, argv, owned, wide)) return false;
    py_set_argv(argc, wide.data());

    PY_REF result = ozk_py::run_as_main(argv[0]);
    if (!result && !PyErr_ExceptionMatches(PyExc_SystemExit)) ozk_py::drop_runner_frames();
    const bool ok = result ? true : ozk_py::report_failure();
    return py_flush_output() && ok;
}

bool py_flush_output() {
    const bool out = ozk_py::flush_python_stream_at_end("stdout");
    const bool err = ozk_py::flush_python_stream_at_end("stderr");
    return out && err;
}
