#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "resident_reset.h"

#include "ozk_py.h"
#include "ozk_py_internal_error.h"
#include "resident_reset_source.h"

namespace ozk_py {

namespace {

constexpr const char* MODULE_NAME = "_lyr_python_reset";

// Scripts must not find (or replace) the reset by importing it.
void forget_module_of_sys(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_DelItemString(modules, name) != 0) PyErr_Clear();
}

// (name, value) byte pairs, a value of None removing the name.
PY_REF change_list(const ENVIRONMENT_CHANGES& changes) {
    PY_REF list = PY_REF::steal(PyList_New(0));
    for (const auto& change : changes) {
        const std::string& name = change.first;
        const auto name_size = static_cast<Py_ssize_t>(name.size());
        PY_REF pair = PY_REF::steal(
            change.second ? Py_BuildValue("(y#y#)", name.data(), name_size, change.second->data(),
                                          static_cast<Py_ssize_t>(change.second->size()))
                          : Py_BuildValue("(y#O)", name.data(), name_size, Py_None));
        if (pair && list) PyList_Append(list.get(), pair.get());
    }
    return list;
}

PY_REF bytes_of(const std::string& text) {
    return PY_REF::steal(
        PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

#if !defined(_WIN32)
// os.environ keeps the process environment's own bytes, name to value, on
// this system: the changes go straight into it, as os.environ's encoding
// would put them, without a Python loop. False when one could not.
bool apply_to_environ_data(PyObject* data, const ENVIRONMENT_CHANGES& changes) {
    for (const auto& change : changes) {
        PY_REF name = bytes_of(change.first);
        PY_REF value = change.second ? bytes_of(*change.second) : PY_REF();
        if (!name || (change.second && !value)) return false;
        if (value) {
            if (PyDict_SetItem(data, name.get(), value.get()) != 0) return false;
        } else if (PyDict_DelItem(data, name.get()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
        }
    }
    return true;
}
#endif

PY_REF attribute(const PY_REF& module, const char* name) {
    return PY_REF::steal(PyObject_GetAttrString(module.get(), name));
}

// _host_starts_with(now, before): the reset's test of whether dict `now`
// begins with every entry of dict `before`, the same objects in the same
// order. It runs on builtins and sys.modules at the end of every call, and a
// C loop over their entries costs a small part of the Python one.
bool two_dicts(PyObject* const* args, Py_ssize_t nargs, const char* function) {
    if (nargs == 2 && PyDict_Check(args[0]) && PyDict_Check(args[1])) return true;
    PyErr_Format(PyExc_TypeError, "%s takes two dicts", function);
    return false;
}

// Walks `now` past the entries of `before`; false when they differ. No
// Python code runs in the loop, so neither dict can change under it.
bool walk_past(PyObject* now, PyObject* before, Py_ssize_t& now_position) {
    if (PyDict_GET_SIZE(now) < PyDict_GET_SIZE(before)) return false;
    Py_ssize_t before_position = 0;
    PyObject *key = nullptr, *value = nullptr, *old_key = nullptr, *old_value = nullptr;
    while (PyDict_Next(before, &before_position, &old_key, &old_value)) {
        if (!PyDict_Next(now, &now_position, &key, &value) || key != old_key || value != old_value)
            return false;
    }
    return true;
}

PyObject* starts_with(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!two_dicts(args, nargs, "_host_starts_with")) return nullptr;
    Py_ssize_t position = 0;
    return PyBool_FromLong(walk_past(args[0], args[1], position));
}

// _host_entries(d): the dict's keys and values in order, flat (key, value,
// key, value, ...), in one tuple.
PyObject* entries(PyObject*, PyObject* names) {
    if (!PyDict_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "_host_entries takes a dict");
        return nullptr;
    }
    // Made first: making it may run the collector, and with it Python code
    // that changes the dict; filling it runs none.
    PyObject* flat = PyTuple_New(2 * PyDict_GET_SIZE(names));
    if (!flat) return nullptr;
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(names, &position, &key, &value)) {
        Py_INCREF(key);
        Py_INCREF(value);
        PyTuple_SET_ITEM(flat, index++, key);
        PyTuple_SET_ITEM(flat, index++, value);
    }
    return flat;
}

// _host_added_keys(now, entries): the keys that follow `entries` (as
// _host_entries gives them) in dict `now`, or None when `now` does not begin
// with them.
PyObject* added_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_Check(args[0]) || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_host_added_keys takes a dict and a tuple");
        return nullptr;
    }
    PyObject* now = args[0];
    PyObject* flat = args[1];
    // Made first, for the same reason as above.
    PY_REF keys = PY_REF::steal(PyList_New(0));
    if (!keys) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(flat) / 2;
    if (PyDict_GET_SIZE(now) < count) Py_RETURN_NONE;
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyDict_Next(now, &position, &key, &value) || key != PyTuple_GET_ITEM(flat, 2 * i) ||
            value != PyTuple_GET_ITEM(flat, 2 * i + 1))
            Py_RETURN_NONE;
    }
    while (PyDict_Next(now, &position, &key, &value))
        if (PyList_Append(keys.get(), key) != 0) return nullptr;
    return keys.release();
}

// _host_same_items(a, b): whether lists `a` and `b` hold the same objects in
// the same order, told without their __eq__.
PyObject* same_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_Check(args[0]) || !PyList_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_host_same_items takes two lists");
        return nullptr;
    }
    const Py_ssize_t size = PyList_GET_SIZE(args[0]);
    if (size != PyList_GET_SIZE(args[1])) Py_RETURN_FALSE;
    for (Py_ssize_t i = 0; i < size; ++i)
        if (PyList_GET_ITEM(args[0], i) != PyList_GET_ITEM(args[1], i)) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

#if PY_VERSION_HEX < 0x030E0000
// _host_dict_version(d): the version CPython gives a dict, a new one on
// every change of it. Deprecated, and with no successor on every Python
// this library supports; the reset does without it where it is missing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
PyObject* dict_version(PyObject*, PyObject* names) {
    if (!PyDict_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "_host_dict_version takes a dict");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(reinterpret_cast<PyDictObject*>(names)->ma_version_tag);
}
#pragma GCC diagnostic pop
#endif

PyMethodDef host_functions[] = {
    {"_host_starts_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&starts_with)),
     METH_FASTCALL, nullptr},
    {"_host_entries", entries, METH_O, nullptr},
    {"_host_added_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&added_keys)),
     METH_FASTCALL, nullptr},
    {"_host_same_items", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&same_items)),
     METH_FASTCALL, nullptr},
#if PY_VERSION_HEX < 0x030E0000
    {"_host_dict_version", dict_version, METH_O, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// The module, with the host's functions in it before its code runs.
PY_REF run_reset_module(PyObject* code) {
    PyObject* module = PyImport_AddModule(MODULE_NAME);  // borrowed, held by sys.modules
    if (!module || PyModule_AddFunctions(module, host_functions) != 0) return PY_REF();
    return PY_REF::steal(PyImport_ExecCodeModule(MODULE_NAME, code));
}

}  // namespace

void RESIDENT_RESET::load() {
    // The file name is what a traceback from the reset shows.
    PY_REF code = PY_REF::steal(
        Py_CompileString(RESIDENT_RESET_SOURCE, "<lyr_python reset>", Py_file_input));
    PY_REF module = code ? run_reset_module(code.get()) : PY_REF();
    if (!module) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    forget_module_of_sys(MODULE_NAME);
    // Taken once: a call's code cannot reach the module to replace them.
    begin_ = attribute(module, "begin_call");
    end_ = attribute(module, "end_call");
    PY_REF data = attribute(module, "_environ_data");
    if (!begin_ || !end_) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    PyErr_Clear();
    if (data && PyDict_CheckExact(data.get())) environ_data_ = std::move(data);
    module_ = std::move(module);
}

void RESIDENT_RESET::begin_call(const ENVIRONMENT_CHANGES& changes) {
    PY_REF list;
#if !defined(_WIN32)
    if (environ_data_ && apply_to_environ_data(environ_data_.get(), changes))
        list = PY_REF::steal(PyTuple_New(0));
#endif
    if (!list) {
        PyErr_Clear();
        list = change_list(changes);
    }
    PY_REF result = PY_REF::steal(list ? PyObject_CallOneArg(begin_.get(), list.get()) : nullptr);
    if (!result) py_print_pending_error();
}

void RESIDENT_RESET::end_call() {
    if (PyErr_Occurred()) PyErr_Clear();
    PY_REF result = PY_REF::steal(PyObject_CallNoArgs(end_.get()));
    if (!result) py_print_pending_error();
}

void RESIDENT_RESET::before_shutdown() {
    if (!module_) return;
    PY_REF result = PY_REF::steal(PyObject_CallMethod(module_.get(), "before_shutdown", nullptr));
    if (!result) PyErr_Clear();
}

}  // namespace ozk_py
