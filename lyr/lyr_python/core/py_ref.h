// PY_REF: the one owner of a Python reference in the library.
//
// steal() takes over a new reference (what most API calls return), borrow()
// adds one of its own. release() hands the reference on, for example to
// PyTuple_SetItem, which steals it. Release order follows declaration order,
// so an internal error that unwinds releases everything by itself.
#ifndef LYR_PYTHON_CORE_PY_REF_H
#define LYR_PYTHON_CORE_PY_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

class PY_REF {
public:
    PY_REF() = default;
    static PY_REF steal(PyObject* object) { return PY_REF(object); }
    static PY_REF borrow(PyObject* object) {
        Py_XINCREF(object);
        return PY_REF(object);
    }

    PY_REF(PY_REF&& other) noexcept : object_(other.release()) {}
    PY_REF& operator=(PY_REF&& other) noexcept {
        // Store the new pointer before dropping the old one: the old object's
        // destructor may run Python code that looks at this owner.
        PyObject* old = object_;
        object_ = other.release();
        Py_XDECREF(old);
        return *this;
    }
    PY_REF(const PY_REF&) = delete;
    PY_REF& operator=(const PY_REF&) = delete;
    ~PY_REF() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    void reset() { PY_REF().swap(*this); }
    void swap(PY_REF& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit PY_REF(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

#endif
