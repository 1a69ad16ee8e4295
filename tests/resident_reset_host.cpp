// The resident reset as the host runs it, for test_resident_reset.py: a
// python3 whose module _lyr_reset_host loads the host's reset and drives it,
// call by call, from the test's Python.
//
//   lyr_resident_reset_host fast|slow PYTHON_ARGUMENTS...
//
// "slow" turns the host's fast paths off, so that every step of the module
// runs at every call: the test compares what each way leaves behind.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/resident_reset.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Made at load(), dropped at forget(): never touched once Python is gone.
std::unique_ptr<ozk_py::RESIDENT_RESET> reset;

// load(), or load(text) for another text of the module; the load's internal
// error as a RuntimeError.
PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > 1 || (nargs == 1 && !PyUnicode_Check(args[0]))) {
        PyErr_SetString(PyExc_TypeError, "load takes no argument or the module's text");
        return nullptr;
    }
    const char* source = nargs == 1 ? PyUnicode_AsUTF8(args[0]) : nullptr;
    if (nargs == 1 && !source) return nullptr;
    reset = std::make_unique<ozk_py::RESIDENT_RESET>();
    try {
        source ? reset->load_from(source) : reset->load();
    } catch (const std::exception& error) {
        reset.reset();
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// (name, value) byte pairs, a value of None removing the name.
bool read_changes(PyObject* list, ozk_py::ENVIRONMENT_CHANGES& changes) {
    if (!PyList_Check(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* pair = PyList_GET_ITEM(list, i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !PyBytes_Check(PyTuple_GET_ITEM(pair, 0)))
            return false;
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (value != Py_None && !PyBytes_Check(value)) return false;
        changes.emplace_back(PyBytes_AS_STRING(PyTuple_GET_ITEM(pair, 0)),
                             value == Py_None ? std::nullopt
                                              : std::optional<std::string>(PyBytes_AS_STRING(value)));
    }
    return true;
}

PyObject* begin_call(PyObject*, PyObject* list) {
    ozk_py::ENVIRONMENT_CHANGES changes;
    if (!read_changes(list, changes)) {
        PyErr_SetString(PyExc_TypeError, "begin_call takes a list of (bytes, bytes or None)");
        return nullptr;
    }
    reset->begin_call(changes);
    Py_RETURN_NONE;
}

PyObject* end_call(PyObject*, PyObject*) {
    reset->end_call();
    Py_RETURN_NONE;
}

PyObject* shut_down(PyObject*, PyObject*) {
    reset->before_shutdown();
    reset->forget();
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&load)), METH_FASTCALL,
     nullptr},
    {"begin_call", begin_call, METH_O, nullptr},
    {"end_call", end_call, METH_NOARGS, nullptr},
    {"shut_down", shut_down, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_lyr_reset_host", nullptr, -1, functions};

PyObject* make_module() { return PyModule_Create(&module); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "fast") != 0 && std::strcmp(argv[1], "slow") != 0)) {
        std::fprintf(stderr, "usage: %s fast|slow PYTHON_ARGUMENTS...\n", argv[0]);
        return 2;
    }
    ozk_py::use_resident_reset_fast_paths(std::strcmp(argv[1], "fast") == 0);
    PyImport_AppendInittab("_lyr_reset_host", make_module);
    // The program name says where the standard library is.
    std::vector<char*> arguments{const_cast<char*>(LYR_TEST_PYTHON_EXECUTABLE)};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    return Py_BytesMain(static_cast<int>(arguments.size()), arguments.data());
}
