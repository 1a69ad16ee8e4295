// PY_REF: the one owner of a Python reference in the library, host included.
//
// Each use says what it takes: steal() takes over a new reference (what most
// API calls return), borrow() adds one of its own to a borrowed pointer.
// release() hands the reference on, for example to PyTuple_SetItem, which
// steals it. Release order follows declaration order, so an internal error
// that unwinds releases everything by itself.
#ifndef LYR_PYTHON_HOST_PY_REF_H
#define LYR_PYTHON_HOST_PY_REF_H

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
    // The new reference is stored before the old one is dropped: the old
    // object's destructor may run Python code that looks at this owner. Going
    // through a temporary also keeps self-assignment harmless.
    PY_REF& operator=(PY_REF&& other) noexcept {
        PY_REF(std::move(other)).swap(*this);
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
