// The interpreter taken for a scope: py_initialize() now, py_finalize() at
// its end, also when an internal error unwinds through it.
#ifndef LYR_PYTHON_CORE_INTERPRETER_SCOPE_H
#define LYR_PYTHON_CORE_INTERPRETER_SCOPE_H

#include "host/ozk_py.h"

namespace lyr_python {

class INTERPRETER_SCOPE {
public:
    INTERPRETER_SCOPE() { py_initialize(); }
    ~INTERPRETER_SCOPE() { py_finalize(); }
    INTERPRETER_SCOPE(const INTERPRETER_SCOPE&) = delete;
    INTERPRETER_SCOPE& operator=(const INTERPRETER_SCOPE&) = delete;
};

}  // namespace lyr_python

#endif
