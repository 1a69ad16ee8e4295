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

}  // namespace

void RESIDENT_RESET::load() {
    // The file name is what a traceback from the reset shows.
    PY_REF code = PY_REF::steal(
        Py_CompileString(RESIDENT_RESET_SOURCE, "<lyr_python reset>", Py_file_input));
    PY_REF module =
        PY_REF::steal(code ? PyImport_ExecCodeModule(MODULE_NAME, code.get()) : nullptr);
    if (!module) {
        py_print_pending_error();
        internal_error("resident interpreter reset could not be set up", __LINE__);
    }
    forget_module_of_sys(MODULE_NAME);
    module_ = std::move(module);
}

void RESIDENT_RESET::begin_call(const ENVIRONMENT_CHANGES& changes) {
    PY_REF list = change_list(changes);
    PY_REF result =
        PY_REF::steal(list ? PyObject_CallMethod(module_.get(), "begin_call", "O", list.get())
                           : nullptr);
    if (!result) py_print_pending_error();
}

void RESIDENT_RESET::end_call() {
    if (PyErr_Occurred()) PyErr_Clear();
    PY_REF result = PY_REF::steal(PyObject_CallMethod(module_.get(), "end_call", nullptr));
    if (!result) py_print_pending_error();
}

void RESIDENT_RESET::before_shutdown() {
    if (!module_) return;
    PY_REF result = PY_REF::steal(PyObject_CallMethod(module_.get(), "before_shutdown", nullptr));
    if (!result) PyErr_Clear();
}

}  // namespace ozk_py
