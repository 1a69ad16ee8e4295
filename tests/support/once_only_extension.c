// An extension module, extpkg._native, that refuses a second initialization
// in one process, as PyO3's do: the resident reset must keep the package that
// ships it loaded. Built by the reset tests, both the C++ and the Python one.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static int initialized;
static PyObject* answer(PyObject* self, PyObject* unused) { return PyLong_FromLong(42); }
static PyMethodDef methods[] = {{"answer", answer, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "extpkg._native", NULL, 0, methods};
PyMODINIT_FUNC PyInit__native(void) {
    if (initialized) {
        PyErr_SetString(PyExc_ImportError, "may only be initialized once per process");
        return NULL;
    }
    initialized = 1;
    return PyModule_Create(&module);
}
